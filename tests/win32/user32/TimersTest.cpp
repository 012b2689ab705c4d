// Timers: WM_TIMER at the period under load and never more than one at a time, KillTimer,
// thread timers and timer callbacks, and the refusals. Counts are bounded from above by the
// periods that passed (which no slow machine can break) and only loosely from below.
#include "TestWindow.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <semaphore>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Timers, TicksArriveAtThePeriodUnderLoad)
{
    constexpr UINT kPeriod = 25;
    std::vector<Clock::time_point> ticks;
    TestWindow window([&](HWND, UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
        if (message == WM_TIMER && wParam == 1) {
            ticks.push_back(Clock::now());
            std::this_thread::sleep_for(5ms); // each tick costs the loop some work
        }
        return std::nullopt;
    });
    // Load: two threads that keep processors busy, and a stream of posted messages.
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int i = 0; i < 2; ++i) {
        load.emplace_back([&] {
            while (!stop) {}
        });
    }
    HWND handle = window.Handle();
    load.emplace_back([&] {
        while (!stop) {
            PostMessageW(handle, WM_USER, 0, 0);
            std::this_thread::sleep_for(2ms);
        }
    });
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(SetTimer(handle, 1, kPeriod, nullptr), 1u);
    PumpFor(600ms);
    const auto elapsed = Clock::now() - start;
    stop = true;
    for (std::thread &thread : load) {
        thread.join();
    }
    const auto periods = elapsed / std::chrono::milliseconds(kPeriod);
    std::printf("%zu ticks of %u ms in %lld ms\n", ticks.size(), kPeriod,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    EXPECT_LE(static_cast<long long>(ticks.size()), periods) << "never more than the periods that passed";
    EXPECT_GE(ticks.size(), 4u) << "ticks keep coming while the loop is busy";
    // The k-th tick comes no sooner than k periods after the start, late ones being followed
    // by the next on schedule, not by a burst.
    for (size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i] - start, std::chrono::milliseconds(kPeriod) * static_cast<int>(i + 1) - 1ms) << "tick " << i;
    }
}

TEST(Timers, ADueTimerIsOneMessageHoweverLongItWaited)
{
    TestWindow window;
    ASSERT_TRUE(SetTimer(window.Handle(), 7, 10, nullptr));
    std::this_thread::sleep_for(120ms); // a dozen periods pass without a loop
    MSG message;
    int timers = 0;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        timers += message.message == WM_TIMER;
        EXPECT_EQ(message.wParam, 7u);
        EXPECT_EQ(message.hwnd, window.Handle());
    }
    EXPECT_EQ(timers, 1);
    // Peeking without removing leaves it due.
    std::this_thread::sleep_for(15ms);
    ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_TIMER, WM_TIMER, PM_NOREMOVE));
    ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_FALSE(PeekMessageW(&message, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
}

TEST(Timers, PostedMessagesComeFirst)
{
    TestWindow window;
    ASSERT_TRUE(SetTimer(window.Handle(), 1, 10, nullptr));
    std::this_thread::sleep_for(15ms);
    PostMessageW(window.Handle(), WM_USER, 0, 0);
    MSG message;
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, static_cast<UINT>(WM_USER));
    ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, static_cast<UINT>(WM_TIMER));
}

TEST(Timers, KillTimerStopsItAtOnce)
{
    TestWindow window;
    ASSERT_TRUE(SetTimer(window.Handle(), 3, 10, nullptr));
    ASSERT_TRUE(PumpUntil([&] { return window.Count(WM_TIMER) >= 2; }));
    std::this_thread::sleep_for(20ms); // due again, not yet taken
    ASSERT_TRUE(KillTimer(window.Handle(), 3));
    size_t before = window.Count(WM_TIMER);
    PumpFor(100ms);
    EXPECT_EQ(window.Count(WM_TIMER), before);
    EXPECT_FALSE(KillTimer(window.Handle(), 3));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Timers, SettingATimerAgainRestartsItWithTheNewPeriod)
{
    TestWindow window;
    ASSERT_TRUE(SetTimer(window.Handle(), 1, 10, nullptr));
    ASSERT_TRUE(SetTimer(window.Handle(), 1, 200, nullptr));
    PumpFor(100ms);
    EXPECT_EQ(window.Count(WM_TIMER), 0u) << "the 10 ms timer was replaced";
}

std::atomic<int> callbacks{0};
std::atomic<HWND> callbackWindow{nullptr};

VOID CALLBACK Count(HWND window, UINT message, UINT_PTR, DWORD)
{
    EXPECT_EQ(message, static_cast<UINT>(WM_TIMER));
    callbackWindow = window;
    ++callbacks;
}

TEST(Timers, ACallbackTakesTheTimersDispatchAndAThreadTimerNeedsNoWindow)
{
    callbacks = 0;
    UINT_PTR id = SetTimer(nullptr, 12345, 10, &Count);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(SetTimer(nullptr, id, 10, &Count), id) << "naming its id sets the same timer again";
    ASSERT_TRUE(PumpUntil([] { return callbacks >= 2; }));
    EXPECT_EQ(callbackWindow.load(), nullptr);
    ASSERT_TRUE(KillTimer(nullptr, id));

    TestWindow window;
    callbacks = 0;
    ASSERT_TRUE(SetTimer(window.Handle(), 9, 10, &Count));
    ASSERT_TRUE(PumpUntil([] { return callbacks >= 1; }));
    EXPECT_EQ(callbackWindow.load(), window.Handle());
    EXPECT_EQ(window.Count(WM_TIMER), 0u) << "the callback, not the window procedure";
    KillTimer(window.Handle(), 9);

    // A WM_TIMER that names a callback no timer has is no call of it.
    callbacks = 0;
    MSG forged{window.Handle(), WM_TIMER, 9, reinterpret_cast<LPARAM>(&Count), 0, {}};
    DispatchMessageW(&forged);
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(window.Count(WM_TIMER), 1u);
}

TEST(Timers, AnotherThreadsWindowAndADestroyedWindowTakeNoTimer)
{
    {
        WindowOnThread foreign;
        EXPECT_EQ(SetTimer(foreign.Handle(), 1, 10, nullptr), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_FALSE(KillTimer(foreign.Handle(), 1));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }

    HWND destroyed;
    {
        TestWindow window;
        destroyed = window.Handle();
        ASSERT_TRUE(SetTimer(destroyed, 1, 10, nullptr));
    }
    std::this_thread::sleep_for(20ms);
    MSG message;
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) << "its timer went with it";
}

TEST(Timers, ATimerEndsAWaitForMessages)
{
    TestWindow window;
    ASSERT_TRUE(SetTimer(window.Handle(), 1, 30, nullptr));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_TIMER), WAIT_OBJECT_0);
    EXPECT_GE(Clock::now() - start, 29ms);
    // Seen once the loop has looked, even if not taken: not new any more.
    MSG message;
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_REMOVE);
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_TIMER), static_cast<DWORD>(WAIT_TIMEOUT));
}

} // namespace
