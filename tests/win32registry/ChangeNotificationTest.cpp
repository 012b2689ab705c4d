// RegNotifyChangeKeyValue as the settings watcher uses it: writes by another process reach the
// watcher, the subtree flag decides how deep, and the re-arm after a deletion fails with
// ERROR_KEY_DELETED. The other process is tests/win32registry/RegistryWriter.cpp.
#include "RegistryHost.h"
#include "TestEvents.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace win32::test {
namespace {

using std::chrono::seconds;

constexpr DWORD kWatchAll = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_THREAD_AGNOSTIC;
// Long enough for any machine, short enough that a lost signal fails instead of hanging.
constexpr seconds kSignalLimit{10};

std::string Narrow(std::u16string_view text)
{
    return std::string(text.begin(), text.end());
}

class Watcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "_" + test->name();
        for (char &c : name) {
            c = c == '/' ? '_' : c;
        }
        settings = u"Software\\Watched\\" + std::u16string(name.begin(), name.end());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, settings.c_str(), 0, nullptr, 0, KEY_NOTIFY | KEY_CREATE_SUB_KEY,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
    }

    void TearDown() override
    {
        if (key != nullptr) {
            RegCloseKey(key);
        }
    }

    LSTATUS Arm(BOOL watchSubtree = TRUE, DWORD filter = kWatchAll)
    {
        return RegNotifyChangeKeyValue(key, watchSubtree, filter, event.Handle(), TRUE);
    }

    // Runs the writer process to its end; its change has reached the host's watchers by then.
    void Write(const std::vector<std::string> &command)
    {
        std::vector<std::string> arguments = {VEXLO_REGISTRY_WRITER, MachineRootPath()};
        arguments.insert(arguments.end(), command.begin(), command.end());
        devhost::test::ProgramResult result = devhost::test::RunProgram(arguments, seconds(30));
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    }

    std::string Below(std::u16string_view rest) const { return Narrow(settings) + "\\" + Narrow(rest); }

    std::u16string settings;
    HKEY key = nullptr;
    TestEvent event;
};

TEST_F(Watcher, WriteOfAnotherProcessReachesItAndTheReArmSucceeds)
{
    ASSERT_EQ(Arm(), ERROR_SUCCESS);
    Write({"set-dword", Below(u"VX000001"), "ChannelCount", "8"});
    ASSERT_TRUE(event.Signalled(kSignalLimit));
    ASSERT_EQ(Arm(), ERROR_SUCCESS);
    Write({"set-dword", Below(u"VX000001"), "BufferSize", "256"});
    EXPECT_TRUE(event.Signalled(kSignalLimit));
}

struct DepthCase {
    const char *what;
    BOOL watchSubtree;
    const char16_t *written; // below the watched key; empty: the key itself
    bool signalled;
};

void PrintTo(const DepthCase &test, std::ostream *out)
{
    *out << test.what;
}

class WatchDepth : public Watcher, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(WatchDepth, SubtreeFlagDecidesHowDeepChangesCount)
{
    const DepthCase &test = GetParam();
    std::u16string written = test.written;
    // The key written exists already, so that only its value changes.
    HKEY existing;
    ASSERT_EQ(RegCreateKeyExW(key, written.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &existing, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(existing);
    ASSERT_EQ(Arm(test.watchSubtree), ERROR_SUCCESS);
    Write({"set-dword", written.empty() ? Narrow(settings) : Below(written), "Value", "1"});
    // The writer has ended, so a signal would already be there.
    EXPECT_EQ(event.Signalled(), test.signalled);
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchDepth,
                         ::testing::Values(DepthCase{"KeyItself", FALSE, u"", true},
                                           DepthCase{"ChildWithoutSubtree", FALSE, u"VX000001", false},
                                           DepthCase{"ChildWithSubtree", TRUE, u"VX000001", true},
                                           DepthCase{"GrandchildWithSubtree", TRUE, u"ControlPanel\\Deeper", true}),
                         [](const ::testing::TestParamInfo<DepthCase> &param) {
                             return std::string(param.param.what);
                         });

TEST_F(Watcher, DeletionElsewhereSignalsOnceAndTheReArmFailsWithKeyDeleted)
{
    ASSERT_EQ(Arm(), ERROR_SUCCESS);
    Write({"delete-tree", Narrow(settings)});
    ASSERT_TRUE(event.Signalled(kSignalLimit));
    EXPECT_EQ(Arm(), ERROR_KEY_DELETED);
    // The program no longer hears of changes, even to a key of the same path made again.
    Write({"create", Below(u"Again")});
    EXPECT_FALSE(event.Signalled());
}

TEST_F(Watcher, ClosingTheKeySignalsAndEndsTheRegistration)
{
    ASSERT_EQ(Arm(), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    key = nullptr;
    EXPECT_TRUE(event.Signalled());
    Write({"set-dword", Narrow(settings), "After", "1"});
    EXPECT_FALSE(event.Signalled());
}

TEST_F(Watcher, RegistrationWithoutThreadAgnosticEndsWithItsThread)
{
    LSTATUS armed = ERROR_GEN_FAILURE;
    std::thread([&] { armed = Arm(TRUE, REG_NOTIFY_CHANGE_LAST_SET); }).join();
    ASSERT_EQ(armed, ERROR_SUCCESS);
    EXPECT_TRUE(event.Signalled(kSignalLimit));
}

TEST_F(Watcher, RefusesWhatItCannotWatch)
{
    EXPECT_EQ(Arm(TRUE, 0x20), ERROR_INVALID_PARAMETER);
    HKEY reading;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, settings.c_str(), 0, KEY_QUERY_VALUE, &reading), ERROR_SUCCESS);
    EXPECT_EQ(RegNotifyChangeKeyValue(reading, TRUE, kWatchAll, event.Handle(), TRUE), ERROR_ACCESS_DENIED);
    RegCloseKey(reading);
}

} // namespace
} // namespace win32::test
