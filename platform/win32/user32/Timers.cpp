// Timers of a window or of the thread, on the monotonic clock. They belong to the calling
// thread's queue, which makes their WM_TIMER when it has nothing else to give (MessageQueue.h).
#include "Window.h"

#include <win32/LastError.h>

#include <algorithm>

namespace user32 {

namespace {

// Under UserLock: the calling thread's timers may be set on its own windows only.
bool MayTime(HWND window, const MessageQueue &queue)
{
    if (window == nullptr) {
        return true;
    }
    std::shared_ptr<Window> owner = WindowOf(window);
    if (!owner) {
        return false;
    }
    return owner->queue.get() == &queue || win32::Fail(ERROR_ACCESS_DENIED, false);
}

Timer *Find(MessageQueue &queue, HWND window, UINT_PTR id)
{
    auto found = std::find_if(queue.timers.begin(), queue.timers.end(),
                              [&](const Timer &timer) { return timer.window == window && timer.id == id; });
    return found != queue.timers.end() ? &*found : nullptr;
}

// A thread timer's new id: one that none of the thread's timers has.
UINT_PTR FreshThreadTimerId(MessageQueue &queue)
{
    while (queue.nextThreadTimer == 0 || Find(queue, nullptr, queue.nextThreadTimer) != nullptr) {
        ++queue.nextThreadTimer;
    }
    return queue.nextThreadTimer++;
}

} // namespace

} // namespace user32

using user32::UserGuard;
using user32::UserLock;

// A window's timer is named by its id; setting it again restarts it with the new period. A
// thread timer (no window) gets an id of its own unless `nIDEvent` names one it has already.
extern "C" UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc)
{
    std::shared_ptr<user32::MessageQueue> queue = user32::MessageQueue::Current();
    if (!queue) {
        return 0;
    }
    UINT elapse = std::clamp<UINT>(uElapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    UserGuard hold(UserLock());
    if (!user32::MayTime(hWnd, *queue)) {
        return 0;
    }
    UINT_PTR id = nIDEvent;
    if (hWnd == nullptr && user32::Find(*queue, nullptr, id) == nullptr) {
        id = user32::FreshThreadTimerId(*queue);
    }
    const auto period = std::chrono::milliseconds(elapse);
    const user32::Clock::time_point due = user32::Clock::now() + period;
    if (user32::Timer *timer = user32::Find(*queue, hWnd, id)) {
        timer->period = period;
        timer->procedure = lpTimerFunc;
        timer->due = due;
    } else {
        queue->timers.push_back(user32::Timer{hWnd, id, period, lpTimerFunc, due});
    }
    // A loop of the thread that waits recomputes when to wake.
    queue->Wake();
    // A window's timer with id 0 is still a success.
    return id != 0 ? id : 1;
}

extern "C" BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent)
{
    std::shared_ptr<user32::MessageQueue> queue = user32::MessageQueue::Current();
    if (!queue) {
        return FALSE;
    }
    UserGuard hold(UserLock());
    if (!user32::MayTime(hWnd, *queue)) {
        return FALSE;
    }
    user32::Timer *timer = user32::Find(*queue, hWnd, uIDEvent);
    if (timer == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    queue->timers.erase(queue->timers.begin() + (timer - queue->timers.data()));
    return TRUE;
}
