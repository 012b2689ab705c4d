// Thread-pool waits. Each wait object has a waiter thread of its own, which blocks in ppoll on
// the waited object and on a wake-up eventfd, and runs the callback itself: so one wait's
// callbacks never overlap, and a callback may set its wait again or close it.
#include <threadpoolapiset.h>

#include <win32/HandleTable.h>

#include <devhost/UniqueFd.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// FILETIME counts 100 ns units since 1601; the Unix epoch is this many of them later.
constexpr int64_t kUnixEpochInFileTime = 116444736000000000;

// A relative time (negative, 100 ns units) or an absolute system time, as milliseconds from
// now, rounded up so that a wait never ends early.
DWORD MillisecondsUntil(const FILETIME &time)
{
    int64_t value = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    int64_t hundredsOfNanoseconds;
    if (value <= 0) {
        hundredsOfNanoseconds = -value;
    } else {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        int64_t nowFileTime = kUnixEpochInFileTime + now.tv_sec * 10'000'000 + now.tv_nsec / 100;
        hundredsOfNanoseconds = value > nowFileTime ? value - nowFileTime : 0;
    }
    int64_t milliseconds = (hundredsOfNanoseconds + 9'999) / 10'000;
    return milliseconds >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(milliseconds);
}

} // namespace

struct _TP_WAIT {
    _TP_WAIT(PTP_WAIT_CALLBACK function, PVOID argument)
        : callback(function), context(argument), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }

    void Run();
    void Wake() const
    {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wake.Get(), &one, sizeof(one));
    }

    const PTP_WAIT_CALLBACK callback;
    const PVOID context;
    const devhost::UniqueFd wake;

    std::mutex lock;
    std::condition_variable changed;
    // What the waiter waits for; none while the wait is not set. Under lock.
    std::shared_ptr<win32::Waitable> object;
    win32::Deadline deadline = win32::Deadline::After(INFINITE);
    uint64_t generation = 0; // counts every set and cancel, so a stale wake-up is ignored
    bool running = false;    // a callback is in progress
    bool closing = false;
    bool closedByCallback = false;
    std::thread waiter;
};

void _TP_WAIT::Run()
{
    std::unique_lock<std::mutex> hold(lock);
    while (!closing) {
        if (!object) {
            changed.wait(hold);
            continue;
        }
        std::shared_ptr<win32::Waitable> waited = object;
        const win32::Deadline until = deadline;
        const uint64_t armed = generation;
        hold.unlock();

        pollfd descriptors[2] = {{waited->PollDescriptor(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
        timespec left;
        ::ppoll(descriptors, 2, until.Left(left), nullptr);
        uint64_t drained;
        [[maybe_unused]] ssize_t got = ::read(wake.Get(), &drained, sizeof(drained));

        hold.lock();
        if (closing || generation != armed) {
            continue;
        }
        TP_WAIT_RESULT result;
        win32::Acquisition taken = waited->TryAcquire();
        if (taken == win32::Acquisition::Acquired) {
            result = WAIT_OBJECT_0;
        } else if (taken == win32::Acquisition::Abandoned) {
            result = WAIT_ABANDONED_0;
        } else if (until.Passed()) {
            result = WAIT_TIMEOUT;
        } else {
            continue;
        }
        // A wait is satisfied once; the callback sets it again if it wants another.
        object.reset();
        running = true;
        hold.unlock();
        callback(nullptr, context, this, result);
        hold.lock();
        running = false;
        changed.notify_all();
    }
    if (closedByCallback) {
        hold.unlock();
        delete this;
    }
}

extern "C" PTP_WAIT WINAPI CreateThreadpoolWait(PTP_WAIT_CALLBACK pfnwa, PVOID pv, PTP_CALLBACK_ENVIRON pcbe)
{
    if (pfnwa == nullptr || pcbe != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto *wait = new _TP_WAIT(pfnwa, pv);
    if (wait->wake.Get() < 0) {
        delete wait;
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    wait->waiter = std::thread([wait] { wait->Run(); });
    return wait;
}

extern "C" VOID WINAPI SetThreadpoolWait(PTP_WAIT pwa, HANDLE h, PFILETIME pftTimeout)
{
    std::shared_ptr<win32::Waitable> object;
    if (h != nullptr) {
        object = win32::HandleTable::Process().Reference<win32::Waitable>(h, SYNCHRONIZE);
        if (object && object->PollDescriptor() < 0) {
            // Such an object can only be waited for alone, by the thread that needs it.
            std::fprintf(stderr, "fail-fast: a thread-pool wait was set on an object that cannot be polled\n");
            std::abort();
        }
    }
    std::lock_guard<std::mutex> hold(pwa->lock);
    pwa->object = std::move(object);
    pwa->deadline = pftTimeout != nullptr ? win32::Deadline::After(MillisecondsUntil(*pftTimeout))
                                          : win32::Deadline::After(INFINITE);
    ++pwa->generation;
    pwa->changed.notify_all();
    pwa->Wake();
}

extern "C" VOID WINAPI WaitForThreadpoolWaitCallbacks(PTP_WAIT pwa, BOOL fCancelPendingCallbacks)
{
    std::unique_lock<std::mutex> hold(pwa->lock);
    if (fCancelPendingCallbacks) {
        pwa->object.reset();
        ++pwa->generation;
        pwa->Wake();
    }
    pwa->changed.wait(hold, [&] { return !pwa->running; });
}

extern "C" VOID WINAPI CloseThreadpoolWait(PTP_WAIT pwa)
{
    std::unique_lock<std::mutex> hold(pwa->lock);
    pwa->closing = true;
    pwa->object.reset();
    pwa->changed.notify_all();
    pwa->Wake();
    if (pwa->waiter.get_id() == std::this_thread::get_id()) {
        // Closed from its own callback: the waiter frees the wait once the callback returns.
        pwa->closedByCallback = true;
        pwa->waiter.detach();
        return;
    }
    hold.unlock();
    pwa->waiter.join();
    delete pwa;
}
