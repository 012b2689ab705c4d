// Version information read from a module file on disk without loading it: the fixed
// information, the translations and the strings at the paths programs use, and clean failures
// for a file that is missing, is no module, has no resources or no version resource.
#include "TestModuleFiles.h"

#include <HostProcess.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using testmodule::Wide;

std::vector<std::byte> VersionInfo(const std::u16string &path)
{
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    EXPECT_NE(size, 0u) << GetLastError();
    EXPECT_EQ(handle, 0u);
    std::vector<std::byte> info(size);
    EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data())) << GetLastError();
    return info;
}

std::u16string Text(const void *value, UINT length)
{
    // The length counts the terminator.
    return length == 0 ? std::u16string() : std::u16string(static_cast<const char16_t *>(value), length - 1);
}

TEST(FileVersionInfo, FixedInformationIsTheScriptsVersion)
{
    ASSERT_EQ(GetModuleHandleW(u"Vexlo Test Module.dll"), nullptr);
    std::vector<std::byte> info = VersionInfo(Wide(testmodule::kModule));
    EXPECT_EQ(GetModuleHandleW(u"Vexlo Test Module.dll"), nullptr) << "read without loading the module";

    void *value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), u"\\", &value, &length)) << GetLastError();
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, value, sizeof(fixed));
    EXPECT_EQ(fixed.dwSignature, static_cast<DWORD>(VS_FFI_SIGNATURE));
    EXPECT_EQ(fixed.dwStrucVersion, static_cast<DWORD>(VS_FFI_STRUCVERSION));
    EXPECT_EQ(fixed.dwFileVersionMS, 0x00010001u) << "1.1";
    EXPECT_EQ(fixed.dwFileVersionLS, 0x00020000u) << ".2.0";
    EXPECT_EQ(fixed.dwProductVersionMS, 0x00010001u);
    EXPECT_EQ(fixed.dwProductVersionLS, 0x00020000u);
    EXPECT_EQ(fixed.dwFileFlagsMask, static_cast<DWORD>(VS_FFI_FILEFLAGSMASK));
    EXPECT_EQ(fixed.dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
    EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_DLL));
    EXPECT_EQ(static_cast<const void *>(value), static_cast<const void *>(info.data() + 40))
        << "a pointer into the caller's copy, after the root's header and key";
}

TEST(FileVersionInfo, StringsAreFoundThroughTheTranslation)
{
    std::vector<std::byte> info = VersionInfo(Wide(testmodule::kModule));
    void *value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), u"\\VarFileInfo\\Translation", &value, &length));
    ASSERT_EQ(length, 4u);
    WORD translation[2];
    std::memcpy(translation, value, sizeof(translation));
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1200);

    char table[9];
    std::snprintf(table, sizeof(table), "%04x%04x", translation[0], translation[1]);
    const std::u16string block = u"\\StringFileInfo\\" + std::u16string(table, table + 8) + u"\\";
    const struct {
        std::u16string key;
        std::u16string expected;
    } strings[] = {
        {u"FileVersion", u"1.1.2"},
        {u"ProductVersion", u"1.1.2"},
        {u"FileDescription", u"Vexlo Test Module"},
        {u"OriginalFilename", u"Vexlo Test Module.dll"},
        {u"ProductName", u"Vexlo Thunderbolt Driver"},
        {u"LegalCopyright", u"\u00a9 Vexlo"}, // the script is UTF-8
    };
    for (const auto &string : strings) {
        ASSERT_TRUE(VerQueryValueW(info.data(), (block + string.key).c_str(), &value, &length));
        EXPECT_EQ(Text(value, length), string.expected);
        EXPECT_EQ(length, string.expected.size() + 1);
    }
    // Keys compare without regard to case, as the system compares them.
    ASSERT_TRUE(VerQueryValueW(info.data(), u"\\stringfileinfo\\040904B0\\fileversion", &value, &length));
    EXPECT_EQ(Text(value, length), u"1.1.2");
    ASSERT_TRUE(VerQueryValueW(info.data(), u"\\StringFileInfo\\040904b0", &value, &length));
    EXPECT_EQ(length, 0u) << "a block without a value of its own";

    for (const char16_t *missing :
         {u"\\StringFileInfo\\040704b0\\FileVersion", u"\\StringFileInfo\\040904b0\\Comments", u"\\NoSuchBlock"}) {
        EXPECT_FALSE(VerQueryValueW(info.data(), missing, &value, &length));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    }
}

TEST(FileVersionInfo, AProgramReadsItsOwnFromItsFile)
{
    // As the control panel does: its own path, then the fixed file version.
    char16_t path[260];
    const DWORD length = GetModuleFileNameW(nullptr, path, 260);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, 260u);
    std::vector<std::byte> info = VersionInfo(path);
    void *value = nullptr;
    UINT size = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), u"\\", &value, &size));
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, value, sizeof(fixed));
    EXPECT_EQ(fixed.dwFileVersionMS, 0x00010001u);
    EXPECT_EQ(fixed.dwFileVersionLS, 0x00020007u);
    EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(FileVersionInfo, PathsTakeEitherSeparator)
{
    const std::u16string folder = Wide(testmodule::kModule.parent_path());
    const std::u16string file = Wide(testmodule::kModule.filename());
    EXPECT_NE(GetFileVersionInfoSizeW((folder + u"\\" + file).c_str(), nullptr), 0u) << GetLastError();
}

TEST(FileVersionInfo, AShortBufferGetsTheResourceCutToItsSize)
{
    const std::u16string path = Wide(testmodule::kModule);
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    // Room for the root and its fixed information, not for the string tables.
    std::vector<std::byte> info(100);
    ASSERT_LT(info.size(), size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
    void *value = nullptr;
    UINT length = 0;
    EXPECT_TRUE(VerQueryValueW(info.data(), u"\\", &value, &length));
    EXPECT_FALSE(VerQueryValueW(info.data(), u"\\StringFileInfo\\040904b0\\FileVersion", &value, &length));
    EXPECT_FALSE(VerQueryValueW(info.data(), u"\\VarFileInfo\\Translation", &value, &length));
}

TEST(FileVersionInfo, FilesWithoutAVersionFailCleanly)
{
    devhost::test::TemporaryRoot temporary;
    const std::filesystem::path folder = temporary.Path();
    const std::filesystem::path text = folder / "notes.txt";
    testmodule::WriteFile(text, {std::byte{'h'}, std::byte{'i'}, std::byte{'\n'}});
    // A module without resources.
    const std::filesystem::path withoutResources = VEXLO_KERNEL32;
    const struct {
        std::u16string path;
        DWORD error;
        const char *why;
    } cases[] = {
        {Wide(folder / "Missing.dll"), ERROR_FILE_NOT_FOUND, "a missing file"},
        {Wide(folder / "missing" / "Missing.dll"), ERROR_FILE_NOT_FOUND, "a missing folder"},
        {Wide(text), ERROR_BAD_EXE_FORMAT, "a file that is no module"},
        {Wide(withoutResources), ERROR_RESOURCE_DATA_NOT_FOUND, "a module without resources"},
        {u"", ERROR_INVALID_PARAMETER, "no name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        DWORD handle = 1;
        EXPECT_EQ(GetFileVersionInfoSizeW(c.path.c_str(), &handle), 0u);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(handle, 0u);
        std::vector<std::byte> untouched(64, std::byte{0xCC});
        EXPECT_FALSE(GetFileVersionInfoW(c.path.c_str(), 0, static_cast<DWORD>(untouched.size()), untouched.data()));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(untouched, std::vector<std::byte>(64, std::byte{0xCC})) << "the caller's buffer is left alone";
    }
}

} // namespace
