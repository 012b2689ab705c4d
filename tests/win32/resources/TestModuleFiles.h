// The test module and the files its resources were made from, and a loaded module for a test.
#pragma once

#include <wil/resource.h>
#include <windows.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace testmodule {

inline const std::filesystem::path kModule = VEXLO_TEST_MODULE;
inline const std::filesystem::path kResFile = VEXLO_TEST_MODULE_RES;
inline const std::filesystem::path kIconFile = VEXLO_TEST_MODULE_ICON;
inline const std::filesystem::path kSources = VEXLO_TEST_MODULE_SOURCES;

std::vector<std::byte> ReadFile(const std::filesystem::path &path);
void WriteFile(const std::filesystem::path &path, const std::vector<std::byte> &bytes);

// The path as a Windows program passes it.
std::u16string Wide(const std::filesystem::path &path);

using ModuleHandle = wil::UniqueHandle<HMODULE, FreeLibrary>;

// The test module, loaded; empty, failing the test, when it cannot be.
ModuleHandle LoadTestModule();

// The bytes of a resource of `module`; empty when it is not found.
std::vector<std::byte> ResourceBytes(HMODULE module, LPCWSTR name, LPCWSTR type);

} // namespace testmodule
