// Waits for kernel objects and the thread's messages together. As on the system, the wait ends
// for input that is new since the thread last looked at its queue (with PeekMessageW or
// GetMessageW), unless MWMO_INPUTAVAILABLE asks for any input that waits; a timer counts as new
// input when it falls due. The wait itself only wakes; the loop then takes the messages.
#include "MessageQueue.h"

#include <win32/LastError.h>
#include <win32/MessageWait.h>

#include <algorithm>

namespace user32 {

namespace {

constexpr DWORD kWakeMasks = QS_ALLINPUT | QS_ALLPOSTMESSAGE;
constexpr DWORD kWaitFlags = MWMO_WAITALL | MWMO_ALERTABLE | MWMO_INPUTAVAILABLE;

class QueueCondition final : public win32::WaitCondition {
public:
    QueueCondition(const MessageQueue &queue, DWORD mask, bool anyWaiting)
        : queue_(queue), mask_(mask), anyWaiting_(anyWaiting)
    {
    }

    int Descriptor() const override { return queue_.Descriptor(); }

    bool Ready() override
    {
        queue_.Drain();
        UserGuard hold(UserLock());
        return Holds();
    }

    // Under UserLock.
    bool Holds() const
    {
        Clock::time_point now = Clock::now();
        return ((anyWaiting_ ? queue_.WaitingInput(now) : queue_.NewInput(now)) & mask_) != 0;
    }

    // Under UserLock: when a timer will make the condition hold; max() for never.
    Clock::time_point NextTimer() const
    {
        if ((mask_ & QS_TIMER) == 0) {
            return Clock::time_point::max();
        }
        if (!anyWaiting_) {
            return queue_.NextNewTimer();
        }
        Clock::time_point next = Clock::time_point::max();
        for (const Timer &timer : queue_.timers) {
            next = std::min(next, timer.due);
        }
        return next;
    }

private:
    const MessageQueue &queue_;
    const DWORD mask_;
    const bool anyWaiting_;
};

// Milliseconds from now until `until`, rounded up so that the wait does not end before it.
DWORD MillisecondsUntil(Clock::time_point until)
{
    if (until == Clock::time_point::max()) {
        return INFINITE;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(Clock::duration::zero(), until - Clock::now()));
    return static_cast<DWORD>(std::min<int64_t>(left.count(), INFINITE - 1));
}

} // namespace

} // namespace user32

using user32::Clock;
using user32::UserGuard;
using user32::UserLock;
using win32::Fail;

extern "C" DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE *pHandles, DWORD dwMilliseconds,
                                                    DWORD dwWakeMask, DWORD dwFlags)
{
    if ((dwFlags & ~user32::kWaitFlags) != 0 || (dwWakeMask & ~user32::kWakeMasks) != 0 ||
        nCount >= MAXIMUM_WAIT_OBJECTS || (nCount > 0 && pHandles == nullptr)) {
        return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    }
    std::shared_ptr<user32::MessageQueue> queue = user32::MessageQueue::Current();
    if (!queue) {
        return WAIT_FAILED;
    }
    user32::QueueCondition condition(*queue, dwWakeMask, (dwFlags & MWMO_INPUTAVAILABLE) != 0);
    const Clock::time_point end = dwMilliseconds == INFINITE ? Clock::time_point::max()
                                                             : Clock::now() + std::chrono::milliseconds(dwMilliseconds);
    for (;;) {
        Clock::time_point until;
        {
            UserGuard hold(UserLock());
            // Input that came while the descriptor was drained by another wait ends this one
            // at once, after the objects before it.
            if (condition.Holds()) {
                queue->Wake();
            }
            until = std::min(end, condition.NextTimer());
        }
        DWORD result = win32::WaitForObjectsOrCondition({pHandles, nCount}, (dwFlags & MWMO_WAITALL) != 0,
                                                        user32::MillisecondsUntil(until), condition);
        // A wait cut short for a timer goes on until the caller's own time is up.
        if (result == WAIT_TIMEOUT && Clock::now() < end) {
            continue;
        }
        return result;
    }
}

extern "C" DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE *pHandles, BOOL fWaitAll,
                                                  DWORD dwMilliseconds, DWORD dwWakeMask)
{
    return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask, fWaitAll ? MWMO_WAITALL : 0);
}
