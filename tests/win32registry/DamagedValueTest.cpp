// A value damaged in the registry's file while no host runs: the store reads it as absent, a
// write of it repairs it, and every other value and key reads as before.
#include "RegistryHost.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace win32::test {
namespace {

const std::u16string kKey = u"Software\\Tests\\DamagedValue";
// A value's data, found again in the file by these bytes.
constexpr char kMarker[] = "vexlo damaged value marker 7f3a";

// Flips the stored type of the value whose data starts with kMarker: in the row SQLite keeps,
// the type (a one-byte integer, 3 for REG_BINARY) is the field just before the data.
void DamageTypeOfMarkedValue(const std::filesystem::path &file)
{
    ASSERT_FALSE(std::filesystem::exists(file.string() + "-wal")) << "the host left its log; the row may live there";
    std::vector<char> bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto found = std::search(bytes.begin(), bytes.end(), kMarker, kMarker + sizeof(kMarker) - 1);
    ASSERT_NE(found, bytes.end()) << "the value's data is not in " << file;
    ASSERT_NE(found, bytes.begin());
    ASSERT_EQ(*(found - 1), static_cast<char>(REG_BINARY)) << "the byte before the data is not the type";
    *(found - 1) = static_cast<char>(0xFF); // the type now reads as -1, which no write makes
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::u16string> ValueNames(HKEY key)
{
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
        WCHAR name[64];
        DWORD length = 64;
        if (RegEnumValueW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            return names;
        }
        names.emplace_back(name, length);
    }
}

std::u16string StringValue(HKEY key, const WCHAR *name)
{
    WCHAR text[64] = {};
    DWORD size = sizeof(text);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return u"(none)";
    }
    return text;
}

TEST(DamagedRegistry, AValueDamagedOnDiskReadsAbsentAWriteRepairsItAndNothingElseIsLost)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string before = u"before";
    const std::u16string neighbour = u"intact";
    DWORD number = 0x1234;
    ASSERT_EQ(RegSetValueExW(key, u"Before", 0, REG_SZ, reinterpret_cast<const BYTE *>(before.c_str()),
                             static_cast<DWORD>((before.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExW(key, u"Damaged", 0, REG_BINARY, reinterpret_cast<const BYTE *>(kMarker), sizeof(kMarker) - 1),
        ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"Number", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&number), sizeof(number)),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetKeyValueW(key, u"Below", u"Neighbour", REG_SZ, neighbour.c_str(),
                              static_cast<DWORD>((neighbour.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    ASSERT_TRUE(
        RestartHost([] { DamageTypeOfMarkedValue(std::filesystem::path(MachineRootPath()) / "registry.sqlite3"); }));

    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Damaged", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"Before", u"Number"}));
    EXPECT_EQ(StringValue(key, u"Before"), before);
    DWORD read = 0;
    size = sizeof(read);
    EXPECT_EQ(RegQueryValueExW(key, u"Number", nullptr, nullptr, reinterpret_cast<BYTE *>(&read), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(read, number);
    HKEY below = nullptr;
    ASSERT_EQ(RegOpenKeyExW(key, u"Below", 0, KEY_READ, &below), ERROR_SUCCESS);
    EXPECT_EQ(StringValue(below, u"Neighbour"), neighbour);
    RegCloseKey(below);

    const std::u16string repaired = u"repaired";
    ASSERT_EQ(RegSetValueExW(key, u"Damaged", 0, REG_SZ, reinterpret_cast<const BYTE *>(repaired.c_str()),
                             static_cast<DWORD>((repaired.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    EXPECT_EQ(StringValue(key, u"Damaged"), repaired);
    EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"Before", u"Damaged", u"Number"}));
    RegCloseKey(key);
}

} // namespace
} // namespace win32::test
