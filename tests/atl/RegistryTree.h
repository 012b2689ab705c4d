// The registry as the registrar tests look at it: keys, values and whole trees as text.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace atl::test {

bool KeyExists(HKEY root, const std::u16string &path);
std::optional<std::u16string> StringValue(HKEY root, const std::u16string &path, const char16_t *name);
std::optional<DWORD> DwordValue(HKEY root, const std::u16string &path, const char16_t *name);
// Creates the key (and those above it) with a string value, as another program would.
void WriteString(HKEY root, const std::u16string &path, const char16_t *name, const std::u16string &text);

// The tree below `path`, one line per key and value in the registry's order ("" when the key
// does not exist), for comparing states.
std::string Dump(HKEY root, const std::u16string &path);

// UTF-16 for the test's messages.
std::string Narrow(const std::u16string &text);

} // namespace atl::test
