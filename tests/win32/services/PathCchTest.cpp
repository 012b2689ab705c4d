// The path helpers on this machine's paths and on the system's own forms: what is removed or
// appended, the separators kept, and the buffer and length limits.
#include <pathcch.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A caller's buffer of `size` units holding `path`, the rest filled with a mark.
std::vector<WCHAR> Buffer(std::u16string_view path, size_t size)
{
    std::vector<WCHAR> buffer(size, u'#');
    std::copy(path.begin(), path.end(), buffer.begin());
    if (path.size() < size) {
        buffer[path.size()] = u'\0';
    }
    return buffer;
}

std::u16string Text(const std::vector<WCHAR> &buffer)
{
    return std::u16string(buffer.data());
}

struct RemoveCase {
    const char *name;
    std::u16string_view path;
    std::u16string_view expected;
    HRESULT result;
};

class RemoveFileSpec : public testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveFileSpec, RemovesTheLastElementAndNeverTheRoot)
{
    const RemoveCase &c = GetParam();
    std::vector<WCHAR> buffer = Buffer(c.path, MAX_PATH);
    EXPECT_EQ(PathCchRemoveFileSpec(buffer.data(), buffer.size()), c.result);
    EXPECT_EQ(Text(buffer), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveFileSpec,
    testing::Values(RemoveCase{"LinuxFile", u"/opt/x/Vexlo ASIO Plugin.dll", u"/opt/x", S_OK},
                    RemoveCase{"LinuxTrailingSeparator", u"/opt/x/", u"/opt/x", S_OK},
                    RemoveCase{"LinuxBelowRoot", u"/opt", u"/", S_OK}, RemoveCase{"LinuxRoot", u"/", u"/", S_FALSE},
                    RemoveCase{"Relative", u"folder/file", u"folder", S_OK},
                    RemoveCase{"BareName", u"file.txt", u"", S_OK}, RemoveCase{"Empty", u"", u"", S_FALSE},
                    RemoveCase{"MixedSeparators", u"/opt\\x/y", u"/opt\\x", S_OK},
                    RemoveCase{"DriveFile", u"C:\\path1", u"C:\\", S_OK},
                    RemoveCase{"DriveFolder", u"C:\\path1\\path2", u"C:\\path1", S_OK},
                    RemoveCase{"DriveTrailingSeparator", u"C:\\path1\\", u"C:\\path1", S_OK},
                    RemoveCase{"DriveWithSlashes", u"C:/dir/file", u"C:/dir", S_OK},
                    RemoveCase{"DriveRoot", u"C:\\", u"C:\\", S_FALSE}, RemoveCase{"DriveAlone", u"C:", u"C:", S_FALSE},
                    RemoveCase{"RootedFile", u"\\path1", u"\\", S_OK},
                    RemoveCase{"Share", u"\\\\path1\\path2\\path3", u"\\\\path1\\path2", S_OK},
                    RemoveCase{"ShareRoot", u"\\\\server\\share", u"\\\\server\\share", S_FALSE},
                    RemoveCase{"VerbatimDrive", u"\\\\?\\C:\\dir\\file", u"\\\\?\\C:\\dir", S_OK},
                    RemoveCase{"VerbatimDriveRoot", u"\\\\?\\C:\\", u"\\\\?\\C:\\", S_FALSE},
                    RemoveCase{"VerbatimShare", u"\\\\?\\UNC\\server\\share\\file", u"\\\\?\\UNC\\server\\share", S_OK},
                    RemoveCase{"VerbatimShareRoot", u"\\\\?\\UNC\\server\\share", u"\\\\?\\UNC\\server\\share",
                               S_FALSE}),
    [](const testing::TestParamInfo<RemoveCase> &param) { return std::string(param.param.name); });

TEST(RemoveFileSpecArguments, AreCheckedAndABadCallChangesNothing)
{
    std::vector<WCHAR> buffer = Buffer(u"/opt/x", 8);
    EXPECT_EQ(PathCchRemoveFileSpec(nullptr, 8), E_INVALIDARG);
    EXPECT_EQ(PathCchRemoveFileSpec(buffer.data(), 0), E_INVALIDARG);
    EXPECT_EQ(PathCchRemoveFileSpec(buffer.data(), PATHCCH_MAX_CCH + 1), E_INVALIDARG);
    EXPECT_EQ(PathCchRemoveFileSpec(buffer.data(), 6), E_INVALIDARG) << "not terminated within the size given";
    EXPECT_EQ(Text(buffer), u"/opt/x");
}

TEST(RemoveFileSpecArguments, TakePathsLongerThanMaxPath)
{
    const std::u16string folder = u"/" + std::u16string(1000, u'a');
    std::vector<WCHAR> buffer = Buffer(folder + u"/file", PATHCCH_MAX_CCH);
    EXPECT_EQ(PathCchRemoveFileSpec(buffer.data(), buffer.size()), S_OK);
    EXPECT_EQ(Text(buffer), folder);
}

struct AppendCase {
    const char *name;
    std::u16string_view path;
    std::u16string_view more;
    std::u16string_view expected;
};

class Append : public testing::TestWithParam<AppendCase> {};

TEST_P(Append, PutsOneSeparatorBetweenThePathAndWhatFollows)
{
    const AppendCase &c = GetParam();
    std::vector<WCHAR> buffer = Buffer(c.path, MAX_PATH);
    EXPECT_EQ(PathCchAppend(buffer.data(), buffer.size(), std::u16string(c.more).c_str()), S_OK);
    EXPECT_EQ(Text(buffer), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Append,
    testing::Values(AppendCase{"LinuxFolder", u"/opt/x", u"Vexlo ASIO Control Panel.exe",
                               u"/opt/x/Vexlo ASIO Control Panel.exe"},
                    AppendCase{"LinuxTrailingSeparator", u"/opt/x/", u"file", u"/opt/x/file"},
                    AppendCase{"LinuxRoot", u"/", u"etc", u"/etc"},
                    AppendCase{"LeadingSeparatorDropped", u"/opt", u"/etc/file", u"/opt/etc/file"},
                    AppendCase{"SeveralElements", u"/opt", u"a/b", u"/opt/a/b"},
                    AppendCase{"DriveFolder", u"C:\\dir", u"file", u"C:\\dir\\file"},
                    AppendCase{"DriveTrailingSeparator", u"C:\\dir\\", u"file", u"C:\\dir\\file"},
                    AppendCase{"DriveLeadingSeparatorDropped", u"C:\\dir", u"\\file", u"C:\\dir\\file"},
                    AppendCase{"DriveAlone", u"C:", u"file", u"C:\\file"},
                    AppendCase{"RelativeFolders", u"folder", u"file", u"folder/file"},
                    AppendCase{"SeparatorOfTheAppendedPart", u"folder", u"sub\\file", u"folder\\sub\\file"},
                    AppendCase{"EmptyPath", u"", u"file", u"file"},
                    AppendCase{"EmptyPathKeepsTheRoot", u"", u"/etc", u"/etc"},
                    AppendCase{"NothingAppended", u"/opt/x", u"", u"/opt/x"},
                    AppendCase{"ShareReplaces", u"C:\\dir", u"\\\\server\\share\\file", u"\\\\server\\share\\file"},
                    AppendCase{"VerbatimReplaces", u"/opt", u"\\\\?\\C:\\file", u"\\\\?\\C:\\file"}),
    [](const testing::TestParamInfo<AppendCase> &param) { return std::string(param.param.name); });

TEST(AppendArguments, AreCheckedAndABadCallChangesNothing)
{
    std::vector<WCHAR> buffer = Buffer(u"/opt/x", 8);
    EXPECT_EQ(PathCchAppend(nullptr, 8, u"a"), E_INVALIDARG);
    EXPECT_EQ(PathCchAppend(buffer.data(), 8, nullptr), E_INVALIDARG);
    EXPECT_EQ(PathCchAppend(buffer.data(), 0, u"a"), E_INVALIDARG);
    EXPECT_EQ(PathCchAppend(buffer.data(), PATHCCH_MAX_CCH + 1, u"a"), E_INVALIDARG);
    EXPECT_EQ(PathCchAppend(buffer.data(), 6, u"a"), E_INVALIDARG) << "not terminated within the size given";
    EXPECT_EQ(PathCchAppendEx(buffer.data(), 8, u"a", 0x2), E_INVALIDARG) << "a flag it does not know";
    EXPECT_EQ(Text(buffer), u"/opt/x");
}

TEST(AppendArguments, ABufferTooSmallIsReportedAndKeepsThePath)
{
    std::vector<WCHAR> buffer = Buffer(u"/opt/x", 10);
    EXPECT_EQ(PathCchAppend(buffer.data(), buffer.size(), u"abc"), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(Text(buffer), u"/opt/x");
    EXPECT_EQ(PathCchAppend(buffer.data(), buffer.size(), u"ab"), S_OK) << "the terminator fits exactly";
    EXPECT_EQ(Text(buffer), u"/opt/x/ab");
}

TEST(AppendArguments, PathCchAppendStopsAtMaxPathAndTheLongFormAtTheLongestPath)
{
    const std::u16string folder = u"/" + std::u16string(250, u'd');
    std::vector<WCHAR> buffer = Buffer(folder, PATHCCH_MAX_CCH);
    EXPECT_EQ(PathCchAppend(buffer.data(), buffer.size(), u"12345678"), PATHCCH_E_FILENAME_TOO_LONG)
        << "260 characters and the terminator";
    EXPECT_EQ(Text(buffer), folder);
    EXPECT_EQ(PathCchAppend(buffer.data(), buffer.size(), u"1234567"), S_OK) << "259 characters";

    buffer = Buffer(folder, PATHCCH_MAX_CCH);
    const std::u16string longest(PATHCCH_MAX_CCH - 1 - folder.size() - 1, u'f');
    EXPECT_EQ(PathCchAppendEx(buffer.data(), buffer.size(), longest.c_str(), PATHCCH_ALLOW_LONG_PATHS), S_OK);
    EXPECT_EQ(Text(buffer).size(), static_cast<size_t>(PATHCCH_MAX_CCH - 1));

    buffer = Buffer(folder, PATHCCH_MAX_CCH);
    const std::u16string tooLong = longest + u"f";
    EXPECT_EQ(PathCchAppendEx(buffer.data(), buffer.size(), tooLong.c_str(), PATHCCH_ALLOW_LONG_PATHS),
              PATHCCH_E_FILENAME_TOO_LONG);
    EXPECT_EQ(Text(buffer), folder);
}

TEST(AppendArguments, HresultsAreThoseOfTheSystem)
{
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), static_cast<HRESULT>(0x8007007A));
    EXPECT_EQ(PATHCCH_E_FILENAME_TOO_LONG, static_cast<HRESULT>(0x800700CE));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
}

// How a module finds the program beside it: its own path, less its file name, and the other name.
TEST(PathHelpers, FindAProgramBesideAModule)
{
    WCHAR path[MAX_PATH] = {};
    const std::u16string_view module = u"/opt/Vexlo Audio/Vexlo ASIO Plugin.dll";
    std::copy(module.begin(), module.end(), path);
    ASSERT_EQ(PathCchRemoveFileSpec(path, MAX_PATH), S_OK);
    ASSERT_EQ(PathCchAppend(path, MAX_PATH, u"Vexlo ASIO Control Panel.exe"), S_OK);
    EXPECT_EQ(std::u16string_view(path), u"/opt/Vexlo Audio/Vexlo ASIO Control Panel.exe");
}

} // namespace
