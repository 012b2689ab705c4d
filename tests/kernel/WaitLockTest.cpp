#include <wdf.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using namespace std::chrono_literals;

// A wait lock of its own for each test, deleted at the end.
class WaitLocks : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS); }
    void TearDown() override { WdfObjectDelete(lock); }

    WDFWAITLOCK lock = nullptr;
};

TEST_F(WaitLocks, AcquireTimesOutWhileHeldAndSucceedsOnceReleased)
{
    std::promise<void> held;
    std::promise<void> release;
    auto holder = std::async(std::launch::async, [&] {
        EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
        held.set_value();
        release.get_future().wait();
        WdfWaitLockRelease(lock);
    });
    held.get_future().wait();

    LONGLONG timeout = WDF_REL_TIMEOUT_IN_MS(20);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WdfWaitLockAcquire(lock, &timeout), STATUS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    LONGLONG test = 0;
    EXPECT_EQ(WdfWaitLockAcquire(lock, &test), STATUS_TIMEOUT);

    release.set_value();
    holder.get();
    EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
    WdfWaitLockRelease(lock);
    EXPECT_EQ(WdfWaitLockAcquire(lock, &test), STATUS_SUCCESS) << "a free lock is taken without waiting";
    WdfWaitLockRelease(lock);
}

TEST_F(WaitLocks, AHolderMayWait)
{
    ASSERT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
    LARGE_INTEGER interval;
    interval.QuadPart = WDF_REL_TIMEOUT_IN_MS(1);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    WdfWaitLockRelease(lock);
}

TEST_F(WaitLocks, TheKernelStopsOnRecursionAndOnAReleaseByAnotherThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            WdfWaitLockAcquire(lock, nullptr);
            WdfWaitLockAcquire(lock, nullptr);
        },
        "acquired again by its owner");
    EXPECT_DEATH(WdfWaitLockRelease(lock), "does not hold it");
}

} // namespace
