#include "WaitUntil.h"

#include <wdf.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr LONGLONG k100nsPerMs = 10000;

LARGE_INTEGER Relative(std::chrono::milliseconds interval)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -interval.count() * k100nsPerMs;
    return timeout;
}

LARGE_INTEGER Absolute(std::chrono::milliseconds fromNow)
{
    LARGE_INTEGER timeout;
    KeQuerySystemTimePrecise(&timeout);
    timeout.QuadPart += fromNow.count() * k100nsPerMs;
    return timeout;
}

NTSTATUS WaitFor(KEVENT &event, LARGE_INTEGER timeout)
{
    return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
}

LARGE_INTEGER Zero()
{
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return zero;
}

// Threads that each wait up to 5 s for the event and count themselves when released.
std::vector<std::thread> Waiters(int count, KEVENT &event, std::atomic<int> &released)
{
    std::vector<std::thread> waiters;
    for (int i = 0; i < count; ++i) {
        waiters.emplace_back([&event, &released] {
            if (WaitFor(event, Relative(5000ms)) == STATUS_SUCCESS) {
                ++released;
            }
        });
    }
    return waiters;
}

TEST(Events, NotificationEventReleasesEveryWaiterAndStaysSignalled)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters = Waiters(3, event, released);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    for (std::thread &waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(released.load(), 3);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1) << "the previous state was signalled";
    EXPECT_EQ(WaitFor(event, Zero()), STATUS_SUCCESS) << "satisfied waits leave it signalled";
}

TEST(Events, SynchronizationEventReleasesOneWaiterPerSetAndResetsItself)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters = Waiters(2, event, released);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_TRUE(WaitUntil([&] { return released == 1; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(released.load(), 1) << "one set satisfies one wait";
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    for (std::thread &waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(released.load(), 2);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST(Events, ResetAndClearEndTheSignalledState)
{
    for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent}) {
        SCOPED_TRACE(type == NotificationEvent ? "notification" : "synchronization");
        KEVENT event;
        KeInitializeEvent(&event, type, TRUE);
        EXPECT_EQ(KeReadStateEvent(&event), 1) << "initialized signalled";
        EXPECT_EQ(KeResetEvent(&event), 1);
        EXPECT_EQ(KeResetEvent(&event), 0);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        KeClearEvent(&event);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        EXPECT_EQ(WaitFor(event, Zero()), STATUS_TIMEOUT);
    }
}

TEST(Events, SetWithWaitKeepsDispatchLevelUntilTheWaitThatFollows)
{
    KEVENT set;
    KEVENT other;
    KeInitializeEvent(&set, NotificationEvent, FALSE);
    KeInitializeEvent(&other, NotificationEvent, FALSE);
    EXPECT_EQ(KeSetEvent(&set, EVENT_INCREMENT, TRUE), 0);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(WaitFor(other, Relative(10ms)), STATUS_TIMEOUT);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Waits, TimeoutsRelativeAbsoluteAndZero)
{
    struct Case {
        const char *name;
        LARGE_INTEGER (*timeout)();
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds atMost;
    };
    const Case cases[] = {
        {"zero tests the state", [] { return Zero(); }, 0ms, 1000ms},
        {"relative 30 ms", [] { return Relative(30ms); }, 30ms, 5000ms},
        {"absolute in the past", [] { return Absolute(-1000ms); }, 0ms, 1000ms},
        {"absolute 30 ms ahead", [] { return Absolute(30ms); }, 25ms, 5000ms},
    };
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto start = Clock::now();
        EXPECT_EQ(WaitFor(event, c.timeout()), STATUS_TIMEOUT);
        auto elapsed = Clock::now() - start;
        EXPECT_GE(elapsed, c.atLeast);
        EXPECT_LT(elapsed, c.atMost);
    }
}

TEST(Waits, WaitAnyTakesTheLowestSignalledObject)
{
    KEVENT first;
    KEVENT second;
    KEVENT third;
    KeInitializeEvent(&first, SynchronizationEvent, FALSE);
    KeInitializeEvent(&second, SynchronizationEvent, FALSE);
    KeInitializeEvent(&third, NotificationEvent, FALSE);
    PVOID objects[] = {&first, &second, &third};
    LARGE_INTEGER zero = Zero();

    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_TIMEOUT);
    KeSetEvent(&third, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_0 + 2);
    KeSetEvent(&second, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_0 + 1);
    EXPECT_EQ(KeReadStateEvent(&second), 0) << "the synchronization event that satisfied the wait";
    EXPECT_EQ(KeReadStateEvent(&third), 1) << "the notification event stays signalled";
}

TEST(Waits, WaitAllWaitsForEveryObjectAndConsumesOnlyThen)
{
    KEVENT automatic;
    KEVENT manual;
    KeInitializeEvent(&automatic, SynchronizationEvent, FALSE);
    KeInitializeEvent(&manual, NotificationEvent, FALSE);
    PVOID objects[] = {&automatic, &manual};
    KeSetEvent(&automatic, IO_NO_INCREMENT, FALSE);

    LARGE_INTEGER zero = Zero();
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&automatic), 1) << "a wait for all consumes nothing until all are there";

    auto waiter = std::async(std::launch::async, [&] {
        LARGE_INTEGER timeout = Relative(5000ms);
        return KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr);
    });
    EXPECT_EQ(waiter.wait_for(30ms), std::future_status::timeout);
    KeSetEvent(&manual, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(waiter.get(), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&automatic), 0);
    EXPECT_EQ(KeReadStateEvent(&manual), 1);
}

TEST(Waits, LongWaitsUseTheCallersWaitBlocks)
{
    KEVENT events[5];
    KWAIT_BLOCK blocks[5];
    PVOID objects[5];
    for (int i = 0; i < 5; ++i) {
        KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
        objects[i] = &events[i];
    }
    auto waitAny = std::async(std::launch::async, [&] {
        LARGE_INTEGER timeout = Relative(5000ms);
        return KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, blocks);
    });
    KeSetEvent(&events[4], IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(waitAny.get(), STATUS_WAIT_0 + 4);

    for (KEVENT &event : events) {
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    }
    LARGE_INTEGER zero = Zero();
    EXPECT_EQ(KeWaitForMultipleObjects(5, objects, WaitAll, Executive, KernelMode, FALSE, &zero, blocks),
              STATUS_SUCCESS);
    for (KEVENT &event : events) {
        EXPECT_EQ(KeReadStateEvent(&event), 0);
    }
}

TEST(Waits, DelayLastsAtLeastTheInterval)
{
    LARGE_INTEGER interval = Relative(20ms);
    auto start = Clock::now();
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(SystemTime, CountsHundredsOfNanosecondsSince1601)
{
    constexpr LONGLONG kUnixEpoch = 116444736000000000LL;
    constexpr LONGLONG kTick = 156250;
    LARGE_INTEGER precise;
    LARGE_INTEGER coarse;
    KeQuerySystemTimePrecise(&precise);
    KeQuerySystemTime(&coarse);
    LONGLONG expected = static_cast<LONGLONG>(std::time(nullptr)) * 10000000LL + kUnixEpoch;
    EXPECT_LT(std::llabs(precise.QuadPart - expected), 5 * 10000000LL);
    EXPECT_EQ(coarse.QuadPart % kTick, 0) << "the clock advances by whole ticks";
    EXPECT_GT(coarse.QuadPart, precise.QuadPart - kTick);
}

// Waits that break the kernel's rules, each run in a child that the kernel stops.
void WaitForFourWithoutWaitBlocks()
{
    KEVENT events[4];
    PVOID objects[4];
    for (int i = 0; i < 4; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, TRUE);
        objects[i] = &events[i];
    }
    KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
}

void WaitForAllWithAnObjectTwice()
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    PVOID objects[] = {&event, &event};
    KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
}

void WaitOnAnUninitializedEvent()
{
    KEVENT event{};
    WaitFor(event, Zero());
}

void WaitUnderASpinLock()
{
    WDFSPINLOCK lock;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock);
    WdfSpinLockAcquire(lock);
    WaitFor(event, Relative(10ms));
}

void SetWithWaitTwice()
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeSetEvent(&event, IO_NO_INCREMENT, TRUE);
    KeSetEvent(&event, IO_NO_INCREMENT, TRUE);
}

TEST(KernelStops, OnWaitsThatBreakTheRules)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(WaitForFourWithoutWaitBlocks(), "without a wait block array");
    EXPECT_DEATH(WaitForAllWithAnObjectTwice(), "twice in a wait for all");
    EXPECT_DEATH(WaitOnAnUninitializedEvent(), "before it was initialized");
    EXPECT_DEATH(WaitUnderASpinLock(), "wait at IRQL 2");
    EXPECT_DEATH(SetWithWaitTwice(), "KeSetEvent\\(Wait TRUE\\) at IRQL 2");
}

} // namespace
