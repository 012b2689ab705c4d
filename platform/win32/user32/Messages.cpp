// Posting, sending, retrieving and dispatching messages.
//
// A thread's message loop takes, in this order: the messages other threads and the system sent
// it (served at once, never returned), what was posted to it in the order posted, WM_QUIT once
// nothing posted is left that the loop asks for, and WM_TIMER of a due timer. A message sent to
// a window of the calling thread is a plain call of its procedure; one sent to another thread's
// window waits until that thread's loop has served it, and serves what is sent to the waiting
// thread meanwhile, so two threads that send to each other do not lock up. Loops nest: a
// procedure may run a loop of its own.
#include "Window.h"

#include <win32/LastError.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace user32 {

namespace {

// The time of the message the thread took last, for GetMessageTime.
thread_local LONG messageTime = 0;

// The window procedure of `handle`, called outside the lock; 0 for a window that is gone.
LRESULT CallProcedure(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    WNDPROC procedure;
    {
        UserGuard hold(UserLock());
        std::shared_ptr<Window> window = WindowOf(handle);
        if (!window) {
            return 0;
        }
        procedure = window->procedure;
    }
    return procedure(handle, message, wParam, lParam);
}

// Serves what was sent to the calling thread's windows. A message to a window that has gone
// since gives its sender 0.
void ServeSent(MessageQueue &queue)
{
    for (;;) {
        std::shared_ptr<SentMessage> next;
        WNDPROC procedure;
        {
            UserGuard hold(UserLock());
            next = queue.NextSent();
            if (!next) {
                return;
            }
            std::shared_ptr<Window> window = WindowTable::Process().Find(next->window);
            if (!window || window->queue.get() != &queue) {
                Complete(*next, 0);
                continue;
            }
            procedure = window->procedure;
        }
        LRESULT result = procedure(next->window, next->message, next->wParam, next->lParam);
        UserGuard hold(UserLock());
        Complete(*next, result);
    }
}

// Blocks until the queue's descriptor polls readable or `until` comes.
void Block(const MessageQueue &queue, Clock::time_point until)
{
    timespec left;
    const timespec *timeout = nullptr;
    if (until != Clock::time_point::max()) {
        auto wait = std::max(Clock::duration::zero(), until - Clock::now());
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
        left.tv_sec = static_cast<time_t>(seconds.count());
        left.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds).count());
        timeout = &left;
    }
    pollfd descriptor{queue.Descriptor(), POLLIN, 0};
    (void)::ppoll(&descriptor, 1, timeout, nullptr);
}

// What a loop asks for: the messages of one window (and its children), of the thread only
// ((HWND)-1), or all (null); and a range of message numbers (0, 0 for all).
struct Filter {
    HWND window;
    UINT first;
    UINT last;

    bool Admits(UINT message) const { return (first == 0 && last == 0) || (message >= first && message <= last); }
    bool Admits(HWND target) const
    {
        if (window == nullptr) {
            return true;
        }
        if (window == reinterpret_cast<HWND>(-1)) {
            return target == nullptr;
        }
        return target != nullptr && IsSelfOrDescendant(window, target);
    }
};

// Under UserLock: whether the filter names nothing but the calling thread's own; false with
// the last error set.
bool FilterIsValid(const Filter &filter, const MessageQueue &queue)
{
    if (filter.window == nullptr || filter.window == reinterpret_cast<HWND>(-1)) {
        return true;
    }
    std::shared_ptr<Window> window = WindowOf(filter.window);
    if (!window) {
        return false;
    }
    return window->queue.get() == &queue || win32::Fail(ERROR_WINDOW_OF_OTHER_THREAD, false);
}

// Under UserLock: the next message the filter admits, taken off the queue when `remove`.
bool Retrieve(MessageQueue &queue, const Filter &filter, bool remove, MSG &message)
{
    const Clock::time_point now = Clock::now();
    queue.Looked(now);
    auto posted = std::find_if(queue.posted.begin(), queue.posted.end(), [&](const MSG &candidate) {
        return filter.Admits(candidate.hwnd) && filter.Admits(candidate.message);
    });
    if (posted != queue.posted.end()) {
        message = *posted;
        if (remove) {
            queue.posted.erase(posted);
        }
        return true;
    }
    if (queue.quit && filter.Admits(WM_QUIT)) {
        message = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0, TickCount(), {}};
        if (remove) {
            queue.quit = false;
        }
        return true;
    }
    Timer *due = nullptr;
    for (Timer &timer : queue.timers) {
        if (timer.due <= now && filter.Admits(timer.window) && filter.Admits(WM_TIMER) &&
            (due == nullptr || timer.due < due->due)) {
            due = &timer;
        }
    }
    if (due == nullptr) {
        return false;
    }
    message = MSG{due->window, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->procedure), TickCount(), {}};
    if (remove) {
        due->due += due->period * ((now - due->due) / due->period + 1);
    }
    return true;
}

// Under UserLock: when the first timer the filter admits is due; max() for none.
Clock::time_point NextTimer(const MessageQueue &queue, const Filter &filter)
{
    Clock::time_point next = Clock::time_point::max();
    if (filter.Admits(WM_TIMER)) {
        for (const Timer &timer : queue.timers) {
            if (filter.Admits(timer.window)) {
                next = std::min(next, timer.due);
            }
        }
    }
    return next;
}

// Messages whose parameters point into the sender's memory for the length of the call: they
// can be sent, never posted.
bool IsSyncOnly(UINT message, WPARAM wParam)
{
    switch (message) {
    case WM_NCCREATE:
    case WM_CREATE:
    case WM_SETTEXT:
    case WM_GETTEXT: return true;
    case WM_DEVICECHANGE: return (wParam & 0x8000) != 0; // the events that carry a broadcast record
    default: return false;
    }
}

// The character a key gives with no modifier held, which is how every key stands while the
// process has no keyboard of its own; 0 for a key without one.
WCHAR CharacterOf(WPARAM key)
{
    if (key >= 'A' && key <= 'Z') {
        return static_cast<WCHAR>(key - 'A' + 'a');
    }
    if (key >= '0' && key <= '9') {
        return static_cast<WCHAR>(key);
    }
    switch (key) {
    case VK_SPACE: return u' ';
    case VK_RETURN: return u'\r';
    case VK_BACK: return u'\b';
    case VK_TAB: return u'\t';
    case VK_ESCAPE: return 0x1B;
    default: return 0;
    }
}

} // namespace

} // namespace user32

using user32::Clock;
using user32::MessageQueue;
using user32::UserGuard;
using user32::UserLock;
using user32::Window;
using win32::Fail;

extern "C" BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (lpMsg == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, -1);
    }
    std::shared_ptr<MessageQueue> queue = MessageQueue::Current();
    if (!queue) {
        return -1;
    }
    const user32::Filter filter{hWnd, wMsgFilterMin, wMsgFilterMax};
    for (;;) {
        queue->Drain();
        user32::ServeSent(*queue);
        Clock::time_point wakeAt;
        {
            UserGuard hold(UserLock());
            // Checked every time round: the window may be destroyed while the loop waits.
            if (!user32::FilterIsValid(filter, *queue)) {
                return -1;
            }
            if (user32::Retrieve(*queue, filter, true, *lpMsg)) {
                user32::messageTime = static_cast<LONG>(lpMsg->time);
                return lpMsg->message != WM_QUIT ? TRUE : FALSE;
            }
            wakeAt = user32::NextTimer(*queue, filter);
        }
        user32::Block(*queue, wakeAt);
    }
}

extern "C" BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    if (lpMsg == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if ((wRemoveMsg & ~UINT{PM_REMOVE | PM_NOYIELD}) != 0) {
        return Fail(ERROR_INVALID_FLAGS, FALSE);
    }
    std::shared_ptr<MessageQueue> queue = MessageQueue::Current();
    if (!queue) {
        return FALSE;
    }
    user32::ServeSent(*queue);
    const user32::Filter filter{hWnd, wMsgFilterMin, wMsgFilterMax};
    UserGuard hold(UserLock());
    if (!user32::FilterIsValid(filter, *queue) ||
        !user32::Retrieve(*queue, filter, (wRemoveMsg & PM_REMOVE) != 0, *lpMsg)) {
        return FALSE;
    }
    user32::messageTime = static_cast<LONG>(lpMsg->time);
    return TRUE;
}

extern "C" BOOL WINAPI TranslateMessage(const MSG *lpMsg)
{
    if (lpMsg == nullptr) {
        return FALSE;
    }
    switch (lpMsg->message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        if (WCHAR character = user32::CharacterOf(lpMsg->wParam)) {
            PostMessageW(lpMsg->hwnd, lpMsg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR, character, lpMsg->lParam);
        }
        return TRUE;
    case WM_KEYUP:
    case WM_SYSKEYUP: return TRUE;
    default: return FALSE;
    }
}

extern "C" LRESULT WINAPI DispatchMessageW(const MSG *lpMsg)
{
    if (lpMsg == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, 0);
    }
    if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
        // Only a timer's own callback runs, so that a WM_TIMER posted by anyone cannot make the
        // thread call an address of its choosing.
        TIMERPROC procedure = nullptr;
        if (std::shared_ptr<MessageQueue> queue = MessageQueue::Current()) {
            UserGuard hold(UserLock());
            for (const user32::Timer &timer : queue->timers) {
                if (timer.window == lpMsg->hwnd && timer.id == lpMsg->wParam &&
                    reinterpret_cast<LPARAM>(timer.procedure) == lpMsg->lParam) {
                    procedure = timer.procedure;
                }
            }
        }
        if (procedure != nullptr) {
            procedure(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, user32::TickCount());
            return 0;
        }
    }
    if (lpMsg->hwnd == nullptr) {
        return 0;
    }
    WNDPROC procedure;
    {
        UserGuard hold(UserLock());
        std::shared_ptr<Window> window = user32::WindowOf(lpMsg->hwnd);
        if (!window) {
            return 0;
        }
        if (window->queue->ThreadId() != GetCurrentThreadId()) {
            return Fail(ERROR_WINDOW_OF_OTHER_THREAD, 0);
        }
        procedure = window->procedure;
    }
    return procedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

extern "C" BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (user32::IsSyncOnly(Msg, wParam)) {
        return Fail(ERROR_MESSAGE_SYNC_ONLY, FALSE);
    }
    UserGuard hold(UserLock());
    std::shared_ptr<MessageQueue> queue = MessageQueue::OfThread(idThread);
    if (!queue) {
        return Fail(ERROR_INVALID_THREAD_ID, FALSE);
    }
    return queue->Post(MSG{nullptr, Msg, wParam, lParam, user32::TickCount(), {}}) ? TRUE : FALSE;
}

// To a null window: to the calling thread, as PostThreadMessageW.
extern "C" BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (user32::IsSyncOnly(Msg, wParam)) {
        return Fail(ERROR_MESSAGE_SYNC_ONLY, FALSE);
    }
    std::shared_ptr<MessageQueue> queue;
    if (hWnd == nullptr && !(queue = MessageQueue::Current())) {
        return FALSE;
    }
    UserGuard hold(UserLock());
    if (hWnd != nullptr) {
        std::shared_ptr<Window> window = user32::WindowOf(hWnd);
        if (!window) {
            return FALSE;
        }
        queue = window->queue;
    }
    return queue->Post(MSG{hWnd, Msg, wParam, lParam, user32::TickCount(), {}}) ? TRUE : FALSE;
}

extern "C" LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<MessageQueue> sender = MessageQueue::Current();
    if (!sender) {
        return 0;
    }
    std::shared_ptr<user32::SentMessage> sent;
    {
        UserGuard hold(UserLock());
        std::shared_ptr<Window> window = user32::WindowOf(hWnd);
        if (!window) {
            return 0;
        }
        if (window->queue != sender) {
            sent = std::make_shared<user32::SentMessage>(user32::SentMessage{hWnd, Msg, wParam, lParam, sender});
            window->queue->Send(sent);
        }
    }
    if (!sent) {
        return user32::CallProcedure(hWnd, Msg, wParam, lParam);
    }
    for (;;) {
        sender->Drain();
        user32::ServeSent(*sender);
        {
            UserGuard hold(UserLock());
            if (sent->done) {
                return sent->result;
            }
        }
        user32::Block(*sender, Clock::time_point::max());
    }
}

extern "C" VOID WINAPI PostQuitMessage(int nExitCode)
{
    if (std::shared_ptr<MessageQueue> queue = MessageQueue::Current()) {
        UserGuard hold(UserLock());
        queue->PostQuit(nExitCode);
    }
}

extern "C" LONG WINAPI GetMessageTime(void)
{
    return user32::messageTime;
}

extern "C" LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (lpPrevWndFunc == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, 0);
    }
    return lpPrevWndFunc(hWnd, Msg, wParam, lParam);
}
