// Waits in one process: which object a wait for any reports, all-or-none for a wait for all,
// timeouts, refusals, and wake-ups from other threads.
#include "OwnedHandle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

// Long enough for any machine; a wait that should end sooner and does not fails instead of hanging.
constexpr DWORD kBound = 10'000;

struct Initial {
    bool manualReset;
    bool signalled;
};

std::vector<OwnedHandle> Events(const std::vector<Initial> &initial)
{
    std::vector<OwnedHandle> events;
    for (const Initial &event : initial) {
        events.push_back(NewEvent(event.manualReset, event.signalled));
    }
    return events;
}

std::vector<HANDLE> Handles(const std::vector<OwnedHandle> &events)
{
    std::vector<HANDLE> handles;
    for (const OwnedHandle &event : events) {
        handles.push_back(event.get());
    }
    return handles;
}

// Whether each event is signalled now, looked at without consuming anything.
std::vector<bool> Signalled(const std::vector<OwnedHandle> &events, const std::vector<Initial> &kinds)
{
    std::vector<bool> signalled;
    for (size_t i = 0; i < events.size(); ++i) {
        bool set = WaitForSingleObject(events[i].get(), 0) == WAIT_OBJECT_0;
        if (set && !kinds[i].manualReset) {
            SetEvent(events[i].get()); // the look consumed it; put it back
        }
        signalled.push_back(set);
    }
    return signalled;
}

constexpr bool kAuto = false;
constexpr bool kManual = true;

struct WaitCase {
    const char *name;
    std::vector<Initial> events;
    bool waitAll;
    std::vector<DWORD> results;       // of repeated waits with timeout 0
    std::vector<bool> signalledAfter; // each event's state after them
};

const WaitCase kWaitCases[] = {
    {"AnyReportsTheLowestSignalledIndexAndConsumesOnlyIt",
     {{kAuto, false}, {kAuto, true}, {kAuto, true}},
     false,
     {WAIT_OBJECT_0 + 1, WAIT_OBJECT_0 + 2, WAIT_TIMEOUT},
     {false, false, false}},
    {"AnyKeepsReportingASetManualEventAndLeavesTheRest",
     {{kAuto, false}, {kManual, true}, {kAuto, true}},
     false,
     {WAIT_OBJECT_0 + 1, WAIT_OBJECT_0 + 1},
     {false, true, true}},
    {"AnyTimesOutWithNothingSignalled", {{kAuto, false}, {kManual, false}}, false, {WAIT_TIMEOUT}, {false, false}},
    {"AllTakesNothingWhileOneIsMissing",
     {{kAuto, true}, {kAuto, false}, {kManual, true}},
     true,
     {WAIT_TIMEOUT, WAIT_TIMEOUT},
     {true, false, true}},
    {"AllConsumesEveryAutoResetSignalAndLeavesManualOnesSet",
     {{kAuto, true}, {kManual, true}, {kAuto, true}},
     true,
     {WAIT_OBJECT_0, WAIT_TIMEOUT},
     {false, true, false}},
    {"AllOfManualEventsIsSatisfiedAgainAndAgain",
     {{kManual, true}, {kManual, true}},
     true,
     {WAIT_OBJECT_0, WAIT_OBJECT_0},
     {true, true}},
};

void PrintTo(const WaitCase &wait, std::ostream *out)
{
    *out << wait.name;
}

class WaitForMultiple : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitForMultiple, ReportsAndConsumesAsTheSystemDoes)
{
    const WaitCase &wait = GetParam();
    std::vector<OwnedHandle> events = Events(wait.events);
    std::vector<HANDLE> handles = Handles(events);
    std::vector<DWORD> results;
    for (size_t i = 0; i < wait.results.size(); ++i) {
        results.push_back(WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), wait.waitAll, 0));
    }
    EXPECT_EQ(results, wait.results);
    EXPECT_EQ(Signalled(events, wait.events), wait.signalledAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitForMultiple, ::testing::ValuesIn(kWaitCases),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(Waits, AFiniteTimeoutWaitsAtLeastThatLong)
{
    OwnedHandle event = NewEvent(false, false);
    OwnedHandle other = NewEvent(true, false);
    HANDLE handles[] = {event.get(), other.get()};
    struct Case {
        const char *name;
        std::function<DWORD()> wait;
    };
    const Case cases[] = {
        {"single", [&] { return WaitForSingleObject(event.get(), 30); }},
        {"any", [&] { return WaitForMultipleObjects(2, handles, FALSE, 30); }},
        {"all, alertable", [&] { return WaitForMultipleObjectsEx(2, handles, TRUE, 30, TRUE); }},
    };
    for (const Case &timed : cases) {
        SCOPED_TRACE(timed.name);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(timed.wait(), WAIT_TIMEOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
    }
}

TEST(Waits, RefuseBadCountsAndHandles)
{
    OwnedHandle event = NewEvent(false, true);
    OwnedHandle closed = NewEvent(false, true);
    HANDLE stale = closed.get();
    ASSERT_TRUE(CloseHandle(closed.release()));
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, event.get());
    struct Case {
        const char *name;
        std::vector<HANDLE> handles;
        DWORD count;
        bool waitAll;
        DWORD error;
    };
    const Case cases[] = {
        {"no handles", {event.get()}, 0, FALSE, ERROR_INVALID_PARAMETER},
        {"more than the maximum", many, MAXIMUM_WAIT_OBJECTS + 1, FALSE, ERROR_INVALID_PARAMETER},
        {"null", {event.get(), nullptr}, 2, FALSE, ERROR_INVALID_HANDLE},
        {"invalid handle value", {INVALID_HANDLE_VALUE}, 1, FALSE, ERROR_INVALID_HANDLE},
        {"closed", {event.get(), stale}, 2, TRUE, ERROR_INVALID_HANDLE},
        {"never given out", {reinterpret_cast<HANDLE>(0x7FFFFFF0)}, 1, FALSE, ERROR_INVALID_HANDLE},
        {"twice in a wait for all", {event.get(), event.get()}, 2, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const Case &bad : cases) {
        SCOPED_TRACE(bad.name);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForMultipleObjects(bad.count, bad.handles.data(), bad.waitAll, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), bad.error);
    }
    for (HANDLE handle : {HANDLE{nullptr}, INVALID_HANDLE_VALUE, stale}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // None of the refusals took the signal.
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

TEST(Waits, TheSameEventTwiceInAWaitForAnyIsReportedAtItsFirstIndex)
{
    OwnedHandle other = NewEvent(false, false);
    OwnedHandle event = NewEvent(false, true);
    HANDLE handles[] = {other.get(), event.get(), event.get()};
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Waits, WakeWhenAnotherThreadSetsTheEvent)
{
    struct Case {
        const char *name;
        bool firstSet; // the other event of the wait, manual-reset
        std::function<DWORD(HANDLE *)> wait;
        DWORD expected;
    };
    const Case cases[] = {
        {"single", false, [](HANDLE *handles) { return WaitForSingleObject(handles[1], kBound); }, WAIT_OBJECT_0},
        {"any", false, [](HANDLE *handles) { return WaitForMultipleObjects(2, handles, FALSE, kBound); },
         WAIT_OBJECT_0 + 1},
        {"all", true, [](HANDLE *handles) { return WaitForMultipleObjects(2, handles, TRUE, kBound); }, WAIT_OBJECT_0},
    };
    for (const Case &wake : cases) {
        SCOPED_TRACE(wake.name);
        OwnedHandle first = NewEvent(true, wake.firstSet);
        OwnedHandle second = NewEvent(false, false);
        HANDLE handles[] = {first.get(), second.get()};
        std::atomic<bool> waiting{false};
        auto result = std::async(std::launch::async, [&] {
            waiting = true;
            return wake.wait(handles);
        });
        while (!waiting) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(milliseconds(20)); // most likely blocked by now; either way it must see the set
        ASSERT_TRUE(SetEvent(second.get()));
        ASSERT_EQ(result.wait_for(milliseconds(kBound)), std::future_status::ready);
        EXPECT_EQ(result.get(), wake.expected);
        EXPECT_EQ(WaitForSingleObject(second.get(), 0), WAIT_TIMEOUT) << "the waiter consumed the signal";
    }
}

// Two threads wait on one auto-reset event; one set releases exactly one of them, the next set
// the other.
TEST(Waits, OneSetOfAnAutoResetEventReleasesExactlyOneOfTwoWaiters)
{
    OwnedHandle event = NewEvent(false, false);
    std::atomic<int> released{0};
    std::atomic<int> started{0};
    auto waiter = [&] {
        ++started;
        DWORD result = WaitForSingleObject(event.get(), kBound);
        ++released;
        return result;
    };
    auto first = std::async(std::launch::async, waiter);
    auto second = std::async(std::launch::async, waiter);
    while (started < 2) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(SetEvent(event.get()));
    auto limit = std::chrono::steady_clock::now() + milliseconds(kBound);
    while (released == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    // Time for a second release to show, if the set wrongly let both go.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(released, 1);
    ASSERT_TRUE(SetEvent(event.get()));
    ASSERT_EQ(first.wait_for(milliseconds(kBound)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(milliseconds(kBound)), std::future_status::ready);
    EXPECT_EQ(first.get(), WAIT_OBJECT_0);
    EXPECT_EQ(second.get(), WAIT_OBJECT_0);
}

// A wait for all must not steal a signal that another thread's wait for one of the events takes
// while the rest is missing.
TEST(Waits, AWaitForAllLeavesSignalsToOthersUntilItHasThemAll)
{
    OwnedHandle shared = NewEvent(false, false);
    OwnedHandle missing = NewEvent(false, false);
    HANDLE both[] = {shared.get(), missing.get()};
    auto all = std::async(std::launch::async, [&] { return WaitForMultipleObjects(2, both, TRUE, kBound); });
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(SetEvent(shared.get()));
        ASSERT_EQ(WaitForSingleObject(shared.get(), kBound), WAIT_OBJECT_0) << "round " << i;
    }
    EXPECT_EQ(all.wait_for(milliseconds(0)), std::future_status::timeout);
    ASSERT_TRUE(SetEvent(shared.get()));
    ASSERT_TRUE(SetEvent(missing.get()));
    ASSERT_EQ(all.wait_for(milliseconds(kBound)), std::future_status::ready);
    EXPECT_EQ(all.get(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
}

} // namespace
