// Thread-pool waits on events: one callback per signal, never two at once, cancellation that
// waits for a running callback, and a wait closed from its own callback.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct Event {
    explicit Event(BOOL manualReset = FALSE) : handle(CreateEventW(nullptr, manualReset, FALSE, nullptr)) {}
    ~Event() { CloseHandle(handle); }
    HANDLE handle;
};

// What the callbacks saw, for a test to wait on.
struct Record {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<TP_WAIT_RESULT> results;
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::function<void(PTP_WAIT)> then; // run inside each callback, after it is recorded

    bool AtLeast(size_t count, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, limit, [&] { return results.size() >= count; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return results.size();
    }

    static VOID CALLBACK Callback(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT wait, TP_WAIT_RESULT result)
    {
        auto *self = static_cast<Record *>(context);
        int now = ++self->inside;
        int most = self->mostInside.load();
        while (now > most && !self->mostInside.compare_exchange_weak(most, now)) {}
        {
            std::lock_guard<std::mutex> hold(self->lock);
            self->results.push_back(result);
            self->changed.notify_all();
        }
        if (self->then) {
            self->then(wait);
        }
        --self->inside;
    }
};

TEST(ThreadpoolWait, ASignalCallsBackOnceAndConsumesIt)
{
    Event event;
    Record record;
    PTP_WAIT wait = CreateThreadpoolWait(&Record::Callback, &record, nullptr);
    ASSERT_NE(wait, nullptr);
    SetThreadpoolWait(wait, event.handle, nullptr);
    ASSERT_TRUE(SetEvent(event.handle));
    ASSERT_TRUE(record.AtLeast(1));
    EXPECT_EQ(record.results[0], static_cast<TP_WAIT_RESULT>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the auto-reset signal is taken";
    // Not set again: a second signal calls nothing.
    ASSERT_TRUE(SetEvent(event.handle));
    EXPECT_FALSE(record.AtLeast(2, 200ms));
    CloseThreadpoolWait(wait);
}

TEST(ThreadpoolWait, ATimeoutCallsBackWithWaitTimeout)
{
    Event event;
    Record record;
    PTP_WAIT wait = CreateThreadpoolWait(&Record::Callback, &record, nullptr);
    FILETIME fiftyMilliseconds;
    const int64_t relative = -50 * 10'000;
    fiftyMilliseconds.dwLowDateTime = static_cast<DWORD>(relative & 0xFFFFFFFF);
    fiftyMilliseconds.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(relative) >> 32);
    SetThreadpoolWait(wait, event.handle, &fiftyMilliseconds);
    ASSERT_TRUE(record.AtLeast(1));
    EXPECT_EQ(record.results[0], static_cast<TP_WAIT_RESULT>(WAIT_TIMEOUT));
    CloseThreadpoolWait(wait);
}

TEST(ThreadpoolWait, CallbacksThatSetTheirWaitAgainNeverOverlap)
{
    Event event;
    Record record;
    PTP_WAIT wait = CreateThreadpoolWait(&Record::Callback, &record, nullptr);
    record.then = [&](PTP_WAIT self) {
        // Set again first, so that a signal meanwhile is not lost, then stay a while.
        SetThreadpoolWait(self, event.handle, nullptr);
        std::this_thread::sleep_for(2ms);
    };
    SetThreadpoolWait(wait, event.handle, nullptr);
    std::thread setter([&] {
        for (int i = 0; i < 200; ++i) {
            SetEvent(event.handle);
            std::this_thread::sleep_for(100us);
        }
    });
    setter.join();
    ASSERT_TRUE(record.AtLeast(5));
    WaitForThreadpoolWaitCallbacks(wait, TRUE);
    EXPECT_EQ(record.mostInside.load(), 1);
    CloseThreadpoolWait(wait);
}

TEST(ThreadpoolWait, CancellingStopsPendingWaitsAndWaitsForARunningCallback)
{
    Event event;
    Record record;
    std::atomic<bool> returned{false};
    record.then = [&](PTP_WAIT) {
        std::this_thread::sleep_for(100ms);
        returned = true;
    };
    PTP_WAIT wait = CreateThreadpoolWait(&Record::Callback, &record, nullptr);
    SetThreadpoolWait(wait, event.handle, nullptr);
    SetEvent(event.handle);
    ASSERT_TRUE(record.AtLeast(1));
    WaitForThreadpoolWaitCallbacks(wait, TRUE);
    EXPECT_TRUE(returned) << "returned before the running callback ended";

    SetThreadpoolWait(wait, event.handle, nullptr);
    WaitForThreadpoolWaitCallbacks(wait, TRUE);
    SetEvent(event.handle);
    EXPECT_FALSE(record.AtLeast(2, 200ms)) << "a cancelled wait called back";
    EXPECT_EQ(WaitForSingleObject(event.handle, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "and took the signal";
    CloseThreadpoolWait(wait);
}

TEST(ThreadpoolWait, AWaitClosedFromItsOwnCallback)
{
    Event event;
    Record record;
    record.then = [](PTP_WAIT self) { CloseThreadpoolWait(self); };
    PTP_WAIT wait = CreateThreadpoolWait(&Record::Callback, &record, nullptr);
    SetThreadpoolWait(wait, event.handle, nullptr);
    SetEvent(event.handle);
    ASSERT_TRUE(record.AtLeast(1));
    // The waiter frees the wait after the callback; give it the moment it needs before the record goes.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500 && record.inside.load() != 0; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        return record.inside.load() == 0;
    }());
}

TEST(ThreadpoolWait, RefusesAnOwnEnvironmentAndNoCallback)
{
    TP_CALLBACK_ENVIRON *environment = reinterpret_cast<TP_CALLBACK_ENVIRON *>(alignof(std::max_align_t));
    EXPECT_EQ(CreateThreadpoolWait(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(CreateThreadpoolWait(&Record::Callback, nullptr, environment), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

} // namespace
