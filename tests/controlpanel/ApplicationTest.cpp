// The program as a user starts it, without a display: one panel per session (a second start
// ends with -1 and shows nothing, whether or not a panel window can be found), the lock's name
// taken by another kind of object counts as a running panel, and a panel that cannot open its
// window says so and ends with 1.
#include "../devicelib/HostMachine.h"

#include <CrossProcessLock.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using devhost::test::ProgramResult;
using devhost::test::RunProgram;
using devicelib::test::HostMachine;

constexpr char kMachine[] = R"(
[[device]]
preset = "compact"
serial = "A1"
)";

// The exit status of -1, as a process's 8-bit status carries it.
constexpr int kAlreadyRunning = 255;

// Runs the panel without a display, with `arguments` (which it ignores).
ProgramResult RunPanel(const std::vector<std::string> &arguments = {})
{
    std::optional<std::string> display;
    if (const char *value = std::getenv("DISPLAY")) {
        display = value;
        ::unsetenv("DISPLAY");
    }
    std::vector<std::string> command{VEXLO_CONTROL_PANEL};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProgramResult result = RunProgram(command, std::chrono::seconds(30));
    if (display) {
        ::setenv("DISPLAY", display->c_str(), 1);
    }
    return result;
}

class Application : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine_.Started()) << machine_.StartError(); }

    HostMachine machine_{kMachine};
};

TEST_F(Application, ASecondStartEndsWithMinusOneAndShowsNothing)
{
    // The running panel is this process, holding the lock while no panel window exists.
    std::unique_ptr<CrossProcessLock> running = TryAcquire(kControlPanelLockName);
    ASSERT_NE(running, nullptr);
    for (const std::vector<std::string> &arguments : {std::vector<std::string>{}, {"/S", "--help", "extra words"}}) {
        const ProgramResult second = RunPanel(arguments);
        EXPECT_EQ(second.exitCode, kAlreadyRunning) << second.err;
        EXPECT_EQ(second.err, "") << "nothing is shown by the second instance";
        EXPECT_EQ(second.out, "");
    }
}

TEST_F(Application, TheLockNameTakenByAnotherKindOfObjectCountsAsARunningPanel)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, kControlPanelLockName);
    ASSERT_NE(event, nullptr) << GetLastError();
    const ProgramResult result = RunPanel();
    EXPECT_EQ(result.exitCode, kAlreadyRunning) << result.err;
    EXPECT_EQ(result.err, "");
    CloseHandle(event);
}

TEST_F(Application, APanelThatCannotOpenItsWindowSaysSoAndEndsWithOne)
{
    const ProgramResult result = RunPanel({"ignored"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("DISPLAY is not set"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("The control panel could not open its window"), std::string::npos) << result.err;

    // It held the lock only while it ran.
    EXPECT_NE(TryAcquire(kControlPanelLockName), nullptr);
}

} // namespace
