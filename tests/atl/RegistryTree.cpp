#include "RegistryTree.h"

#include <wil/resource.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace atl::test {

namespace {

// The key at `path`, or an empty one.
wil::UniqueKey OpenKey(HKEY root, const std::u16string &path)
{
    wil::UniqueKey key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        key.reset();
    }
    return key;
}

std::optional<std::vector<BYTE>> Data(HKEY root, const std::u16string &path, const char16_t *name, DWORD wanted)
{
    wil::UniqueKey key = OpenKey(root, path);
    if (!key) {
        return std::nullopt;
    }
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != wanted) {
        return std::nullopt;
    }
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(key.get(), name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    data.resize(size);
    return data;
}

void DumpInto(HKEY parent, const std::u16string &name, int depth, std::string &out)
{
    wil::UniqueKey key = OpenKey(parent, name);
    if (!key) {
        return;
    }
    const std::string indent(static_cast<size_t>(depth) * 2, ' ');
    out += indent + "[" + Narrow(name) + "]\n";
    for (DWORD index = 0;; ++index) {
        WCHAR valueName[16384];
        DWORD length = 16384;
        DWORD type = 0;
        BYTE data[4096];
        DWORD size = sizeof data;
        if (RegEnumValueW(key.get(), index, valueName, &length, nullptr, &type, data, &size) != ERROR_SUCCESS) {
            break;
        }
        std::string shown;
        if (type == REG_DWORD && size == sizeof(DWORD)) {
            DWORD number;
            std::memcpy(&number, data, sizeof number);
            shown = "d " + std::to_string(number);
        } else if (type == REG_SZ) {
            std::u16string text(reinterpret_cast<const char16_t *>(data), size / sizeof(char16_t));
            while (!text.empty() && text.back() == u'\0') {
                text.pop_back();
            }
            shown = "s '" + Narrow(text) + "'";
        } else {
            shown = "type " + std::to_string(type);
        }
        out += indent + "  " + (length == 0 ? std::string("@") : Narrow(std::u16string(valueName, length))) + " = " +
               shown + "\n";
    }
    for (DWORD index = 0;; ++index) {
        WCHAR subkey[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key.get(), index, subkey, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        DumpInto(key.get(), std::u16string(subkey, length), depth + 1, out);
    }
}

} // namespace

bool KeyExists(HKEY root, const std::u16string &path)
{
    return static_cast<bool>(OpenKey(root, path));
}

std::optional<std::u16string> StringValue(HKEY root, const std::u16string &path, const char16_t *name)
{
    std::optional<std::vector<BYTE>> data = Data(root, path, name, REG_SZ);
    if (!data) {
        return std::nullopt;
    }
    std::u16string text(reinterpret_cast<const char16_t *>(data->data()), data->size() / sizeof(char16_t));
    while (!text.empty() && text.back() == u'\0') {
        text.pop_back();
    }
    return text;
}

std::optional<DWORD> DwordValue(HKEY root, const std::u16string &path, const char16_t *name)
{
    std::optional<std::vector<BYTE>> data = Data(root, path, name, REG_DWORD);
    if (!data || data->size() != sizeof(DWORD)) {
        return std::nullopt;
    }
    DWORD number;
    std::memcpy(&number, data->data(), sizeof number);
    return number;
}

void WriteString(HKEY root, const std::u16string &path, const char16_t *name, const std::u16string &text)
{
    ASSERT_EQ(RegSetKeyValueW(root, path.c_str(), name, REG_SZ, text.c_str(),
                              static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS)
        << Narrow(path);
}

std::string Dump(HKEY root, const std::u16string &path)
{
    std::string out;
    DumpInto(root, path, 0, out);
    return out;
}

std::string Narrow(const std::u16string &text)
{
    std::string narrow;
    for (char16_t unit : text) {
        narrow += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return narrow;
}

} // namespace atl::test
