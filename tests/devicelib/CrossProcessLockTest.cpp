// The single-instance lock between real processes of one machine.
#include "HostMachine.h"

#include <CrossProcessLock.h>

#include <thread>

namespace {

using devhost::test::ClientProcess;
using devicelib::test::HostMachine;

class CrossProcessLockTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine_.Started()) << machine_.StartError(); }

    static ClientProcess Locker(const char *mode, const char16_t *name)
    {
        const std::u16string wide(name);
        return ClientProcess({VEXLO_SESSION_CLIENT, mode, std::string(wide.begin(), wide.end())});
    }

    HostMachine machine_{""};
};

TEST_F(CrossProcessLockTest, OneProcessAtATime)
{
    ClientProcess first = Locker("lock", kPluginLockName);
    ASSERT_EQ(first.ReadLine(), "acquired");
    ClientProcess second = Locker("lock", kPluginLockName);
    EXPECT_EQ(second.ReadLine(), "taken");
    first.Send("release");
    ASSERT_EQ(first.ReadLine(), "released");
    ClientProcess third = Locker("lock", kPluginLockName);
    EXPECT_EQ(third.ReadLine(), "acquired");
}

TEST_F(CrossProcessLockTest, AKilledHolderLeavesTheLock)
{
    ClientProcess holder = Locker("lock", kPluginLockName);
    ASSERT_EQ(holder.ReadLine(), "acquired");
    holder.Kill();
    std::unique_ptr<CrossProcessLock> lock;
    // The system learns of the death when the process's connection closes.
    EXPECT_TRUE(devhost::test::WaitUntil([&] { return (lock = TryAcquire(kPluginLockName)) != nullptr; },
                                         std::chrono::seconds(5)));
}

TEST_F(CrossProcessLockTest, ThePluginAndThePanelHoldTheirsAtOnce)
{
    ClientProcess plugin = Locker("lock", kPluginLockName);
    ASSERT_EQ(plugin.ReadLine(), "acquired");
    std::unique_ptr<CrossProcessLock> panel = TryAcquire(kControlPanelLockName);
    EXPECT_NE(panel, nullptr);
}

TEST_F(CrossProcessLockTest, OwnershipIsTheThreadsAndRecursive)
{
    std::unique_ptr<CrossProcessLock> first = TryAcquire(kControlPanelLockName);
    ASSERT_NE(first, nullptr);
    std::unique_ptr<CrossProcessLock> again = TryAcquire(kControlPanelLockName);
    EXPECT_NE(again, nullptr) << "the owning thread acquires again";
    bool otherThreadGotIt = true;
    std::thread([&] { otherThreadGotIt = TryAcquire(kControlPanelLockName) != nullptr; }).join();
    EXPECT_FALSE(otherThreadGotIt);
    again.reset();
    first.reset();
    std::thread([&] { otherThreadGotIt = TryAcquire(kControlPanelLockName) != nullptr; }).join();
    EXPECT_TRUE(otherThreadGotIt) << "released as often as acquired";
}

TEST_F(CrossProcessLockTest, AThreadThatEndsWhileOwningAbandonsTheLock)
{
    ClientProcess owner = Locker("thread-lock", kPluginLockName);
    ASSERT_EQ(owner.ReadLine(), "thread-ended");
    std::unique_ptr<CrossProcessLock> lock;
    EXPECT_TRUE(devhost::test::WaitUntil([&] { return (lock = TryAcquire(kPluginLockName)) != nullptr; },
                                         std::chrono::seconds(5)))
        << "the owner's process still runs";
}

} // namespace

// A program keeps its lock in a static or behind a process-wide pointer, in the program or in a
// module it loaded; either way the lock is released while the program exits, cleanly, and is
// free at once for the next process.
TEST_F(CrossProcessLockTest, AProgramExitsCleanlyWithItsLockInAStatic)
{
    for (const char *mode : {"static-lock", "global-lock", "module-lock", "exit-lock"}) {
        ClientProcess holder = Locker(mode, kControlPanelLockName);
        ASSERT_EQ(holder.ReadLine(), "acquired") << mode;
        EXPECT_EQ(holder.EndInput(), 0) << mode << ": the program did not exit cleanly";
        EXPECT_NE(TryAcquire(kControlPanelLockName), nullptr) << mode << ": the lock is still held";
    }
}
