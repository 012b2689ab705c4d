// The shell's "open" on a real program (Shell Probe.exe, beside this test): started detached
// while the caller returns at once, with its arguments as the command line gives them and never
// through a command interpreter; and the small results for what it cannot start.
#include "WaitUntil.h"

#include <avrt.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::u16string Wide(const std::string &text)
{
    std::u16string wide(text.size() + 1, u'\0');
    const int count = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    wide.resize(count > 0 ? static_cast<size_t>(count - 1) : 0);
    return wide;
}

// What the probe wrote about itself.
struct ProbeRecord {
    pid_t pid;
    pid_t parent;
    pid_t session;
    int policy;
    std::string folder;
    std::string descriptors;
    std::vector<std::string> arguments;
};

// A folder of the test's own, where the probe writes and the test keeps its files.
class ShellExecute : public testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() / ("vexlo-shell-" + std::to_string(getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "work");
        output_ = folder_ / "record";
        setenv("VEXLO_SHELL_PROBE_OUTPUT", output_.c_str(), 1);
    }
    void TearDown() override
    {
        // A probe a failed test left waiting gives up after its own limit, and then finds no
        // folder to write to.
        fs::remove_all(folder_);
    }

    fs::path Go() const { return output_.string() + ".go"; }

    // Lets the probe go on and reads what it wrote.
    std::optional<ProbeRecord> Collect()
    {
        std::ofstream{Go()};
        if (!WaitUntil([&] { return fs::exists(output_); }, std::chrono::milliseconds(10000))) {
            return std::nullopt;
        }
        std::ifstream in(output_, std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> fields;
        for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
            fields.push_back(all.substr(start, end - start));
        }
        if (fields.size() < 6) {
            return std::nullopt;
        }
        fs::remove(output_);
        fs::remove(Go());
        return ProbeRecord{std::stoi(fields[0]),
                           std::stoi(fields[1]),
                           std::stoi(fields[2]),
                           std::stoi(fields[3]),
                           fields[4],
                           fields[5],
                           std::vector<std::string>(fields.begin() + 6, fields.end())};
    }

    static fs::path Probe() { return VEXLO_SHELL_PROBE; }

    fs::path folder_;
    fs::path output_;
};

INT_PTR Result(HINSTANCE instance)
{
    return reinterpret_cast<INT_PTR>(instance);
}

TEST_F(ShellExecute, StartsTheProgramDetachedWithItsArgumentsAsTheCommandLineGivesThem)
{
    // A descriptor the caller could pass on, were descriptors inherited.
    const int inheritable = open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 3);
    const std::u16string parameters = u"plain \"two words\" \"quote\\\"inside\" $(touch INJECTED) ;rm -rf x 'single' "
                                      u"back\\\\slash \"\" Grüße€ a\\\\\\\"b";
    const std::u16string work = Wide((folder_ / "work").string());

    const INT_PTR result = Result(ShellExecuteW(nullptr, u"open", Wide(Probe().string()).c_str(), parameters.c_str(),
                                                work.c_str(), SW_SHOWNORMAL));
    close(inheritable);
    ASSERT_GT(result, 32) << GetLastError();

    EXPECT_FALSE(fs::exists(output_)) << "the caller returned while the program still waits";
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "no child is left for the caller to reap";
    EXPECT_EQ(errno, ECHILD);

    std::optional<ProbeRecord> record = Collect();
    ASSERT_TRUE(record) << "the program did not run";
    EXPECT_NE(record->parent, getpid());
    EXPECT_EQ(record->session, record->pid) << "a session of its own";
    EXPECT_EQ(record->folder, (folder_ / "work").string());
    EXPECT_EQ(record->descriptors, "0 1 2");
    const std::vector<std::string> expected = {
        "plain", "two words", "quote\"inside", "$(touch", "INJECTED)", ";rm",   "-rf",
        "x",     "'single'",  "back\\\\slash", "",        "Grüße€",    "a\\\"b"};
    EXPECT_EQ(record->arguments, expected);
    EXPECT_FALSE(fs::exists(folder_ / "work" / "INJECTED")) << "no command interpreter saw the parameters";
}

struct Naming {
    const char *name;
    const char16_t *verb;
    enum { Absolute, Relative, OnPath } how;
};

class ShellExecuteOpens : public ShellExecute, public testing::WithParamInterface<Naming> {};

TEST_P(ShellExecuteOpens, AProgramHoweverItIsNamed)
{
    const Naming &c = GetParam();
    std::string file = Probe().string();
    const fs::path before = fs::current_path();
    if (c.how == Naming::Relative) {
        fs::current_path(Probe().parent_path().parent_path());
        file = (fs::path(Probe().parent_path().filename()) / Probe().filename()).string();
    } else if (c.how == Naming::OnPath) {
        setenv("PATH", Probe().parent_path().c_str(), 1);
        file = Probe().filename().string();
    }
    const fs::path caller = fs::current_path();
    const INT_PTR result = Result(ShellExecuteW(nullptr, c.verb, Wide(file).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    fs::current_path(before);
    ASSERT_GT(result, 32) << GetLastError();
    std::optional<ProbeRecord> record = Collect();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->arguments.empty());
    EXPECT_EQ(record->folder, caller.string()) << "without a working directory, the caller's";
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellExecuteOpens,
                         testing::Values(Naming{"Open", u"open", Naming::Absolute},
                                         Naming{"DefaultVerb", nullptr, Naming::Absolute},
                                         Naming{"EmptyVerb", u"", Naming::Absolute},
                                         Naming{"VerbInCapitals", u"OPEN", Naming::Absolute},
                                         Naming{"RelativeToTheCaller", u"open", Naming::Relative},
                                         Naming{"BareNameOnPath", u"open", Naming::OnPath}),
                         [](const testing::TestParamInfo<Naming> &param) { return std::string(param.param.name); });

TEST_F(ShellExecute, AProgramStartedFromARealTimeThreadRunsWithNormalScheduling)
{
    INT_PTR result = 0;
    bool joined = false;
    std::thread([&] {
        DWORD index = 0;
        HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
        joined = task != nullptr;
        result =
            Result(ShellExecuteW(nullptr, u"open", Wide(Probe().string()).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (task != nullptr) {
            AvRevertMmThreadCharacteristics(task);
        }
    }).join();
    if (!joined) {
        Collect();
        GTEST_SKIP() << "this process may not use real-time scheduling";
    }
    ASSERT_GT(result, 32);
    std::optional<ProbeRecord> record = Collect();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->policy, SCHED_OTHER);
}

struct Failure {
    const char *name;
    const char16_t *verb;
    const char *file;      // under the test's folder; "probe" for the probe, null for none
    const char *directory; // under the test's folder; null for none
    INT_PTR result;
    DWORD error;
};

class ShellExecuteRefuses : public ShellExecute, public testing::WithParamInterface<Failure> {};

TEST_P(ShellExecuteRefuses, WithTheSmallResultAndTheLastError)
{
    const Failure &c = GetParam();
    std::ofstream(folder_ / "document.txt") << "a document\n";
    std::ofstream(folder_ / "not a program") << "neither a program nor a script\n";
    fs::permissions(folder_ / "not a program", fs::perms::owner_all);

    std::u16string file;
    if (c.file != nullptr) {
        file = std::string_view(c.file) == "probe" ? Wide(Probe().string()) : Wide((folder_ / c.file).string());
    }
    std::u16string directory = c.directory != nullptr ? Wide((folder_ / c.directory).string()) : u"";
    SetLastError(ERROR_SUCCESS);
    const INT_PTR result = Result(ShellExecuteW(nullptr, c.verb, c.file != nullptr ? file.c_str() : nullptr, nullptr,
                                                c.directory != nullptr ? directory.c_str() : nullptr, SW_SHOWNORMAL));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(GetLastError(), c.error);
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "nothing left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellExecuteRefuses,
    testing::Values(Failure{"MissingFile", u"open", "absent.exe", nullptr, SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
                    Failure{"MissingFolder", u"open", "absent/program.exe", nullptr, SE_ERR_PNF, ERROR_PATH_NOT_FOUND},
                    Failure{"NotExecutable", u"open", "document.txt", nullptr, SE_ERR_ACCESSDENIED,
                            ERROR_ACCESS_DENIED},
                    Failure{"NotAProgram", u"open", "not a program", nullptr, ERROR_BAD_FORMAT, ERROR_BAD_FORMAT},
                    Failure{"AFolder", u"open", "work", nullptr, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION},
                    Failure{"VerbEdit", u"edit", "probe", nullptr, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION},
                    Failure{"VerbRunAs", u"runas", "probe", nullptr, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION},
                    Failure{"MissingWorkingFolder", u"open", "probe", "absent", SE_ERR_PNF, ERROR_PATH_NOT_FOUND},
                    Failure{"WorkingFolderIsAFile", u"open", "probe", "document.txt", SE_ERR_PNF, ERROR_PATH_NOT_FOUND},
                    Failure{"NoFile", u"open", nullptr, nullptr, SE_ERR_FNF, ERROR_FILE_NOT_FOUND}),
    [](const testing::TestParamInfo<Failure> &param) { return std::string(param.param.name); });

TEST_F(ShellExecute, ANameNotOnPathOrNotValidUtf16StartsNothing)
{
    setenv("PATH", (folder_ / "work").c_str(), 1);
    EXPECT_EQ(Result(ShellExecuteW(nullptr, u"open", u"Shell Probe.exe", nullptr, nullptr, SW_SHOWNORMAL)), SE_ERR_FNF);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // The current folder is not searched for a bare name.
    const fs::path before = fs::current_path();
    fs::current_path(Probe().parent_path());
    EXPECT_EQ(Result(ShellExecuteW(nullptr, u"open", u"Shell Probe.exe", nullptr, nullptr, SW_SHOWNORMAL)), SE_ERR_FNF);
    fs::current_path(before);

    const char16_t unpaired[] = {u'/', u't', u'm', u'p', u'/', 0xD800, u'\0'};
    EXPECT_EQ(Result(ShellExecuteW(nullptr, u"open", unpaired, nullptr, nullptr, SW_SHOWNORMAL)), SE_ERR_FNF);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

} // namespace
