#include "TestModuleFiles.h"

#include <win32/Text.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace testmodule {

std::vector<std::byte> ReadFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto *first = reinterpret_cast<const std::byte *>(bytes.data());
    return std::vector<std::byte>(first, first + bytes.size());
}

void WriteFile(const std::filesystem::path &path, const std::vector<std::byte> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.flush()) << "cannot write " << path;
}

std::u16string Wide(const std::filesystem::path &path)
{
    return win32::Utf16(path.string());
}

ModuleHandle LoadTestModule()
{
    ModuleHandle module(LoadLibraryW(Wide(kModule).c_str()));
    EXPECT_TRUE(module) << "loading " << kModule << ": error " << GetLastError();
    return module;
}

std::vector<std::byte> ResourceBytes(HMODULE module, LPCWSTR name, LPCWSTR type)
{
    HRSRC resource = FindResourceW(module, name, type);
    if (resource == nullptr) {
        return {};
    }
    const auto *data = static_cast<const std::byte *>(LockResource(LoadResource(module, resource)));
    return std::vector<std::byte>(data, data + SizeofResource(module, resource));
}

} // namespace testmodule
