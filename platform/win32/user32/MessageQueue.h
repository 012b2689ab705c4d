// A thread's message queue: what was posted to the thread and its windows, what other threads
// and the system sent it and wait for, its timers and its quit request. A thread has one from
// its first call that needs it until it ends; when it ends, its windows go with it (without a
// message, as nothing of the thread can run any more) and the threads waiting on its sent
// messages get 0. Every field is under UserLock; Wake and the descriptor are not.
#pragma once

#include "UserLock.h"
#include "Wakeup.h"

#include <winuser.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

namespace user32 {

using Clock = std::chrono::steady_clock;

class MessageQueue;

// A message sent to a window of another thread: the owner serves it from its message loop
// before anything posted, and its sender waits for the result meanwhile.
struct SentMessage {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    // Woken with the result; none for the system's notifications, which nobody waits for.
    std::shared_ptr<MessageQueue> sender{};
    // What lParam points to in a notification of the system, kept until it has been served.
    std::vector<std::byte> record{};
    // Set when the system withdrew the notification (its registration ended): not delivered.
    std::shared_ptr<const bool> withdrawn{};
    LRESULT result = 0;
    bool done = false;
};

// WM_TIMER is made when a timer is due and the queue has nothing else to give, so a timer is
// never in the queue twice; once given, it is due again at its next period from its last due
// time (skipping the periods that passed meanwhile).
struct Timer {
    HWND window; // null for a timer of the thread
    UINT_PTR id;
    Clock::duration period;
    TIMERPROC procedure;
    Clock::time_point due;
};

class MessageQueue {
public:
    // At most this many posted messages wait in one queue.
    static constexpr size_t kPostedLimit = 10000;

    // The calling thread's queue, made at its first use; null with the last error set when
    // the thread is ending or no descriptor is left.
    static std::shared_ptr<MessageQueue> Current();
    // Under UserLock: the queue of thread `threadId`; null when that thread has none.
    static std::shared_ptr<MessageQueue> OfThread(DWORD threadId);

    MessageQueue(DWORD threadId, Wakeup wakeup) : threadId_(threadId), wakeup_(std::move(wakeup)) {}

    DWORD ThreadId() const { return threadId_; }
    void Wake() const { wakeup_.Signal(); }
    // The owning thread drains it before it looks at the queue.
    void Drain() const { wakeup_.Drain(); }
    int Descriptor() const { return wakeup_.Descriptor(); }

    // Under UserLock, from any thread. False with the last error set when the queue is full or
    // its thread has ended.
    bool Post(const MSG &message);
    void Send(std::shared_ptr<SentMessage> message);
    void PostQuit(int exitCode);
    // The next sent message to serve, taken off the queue; null when none is waiting.
    std::shared_ptr<SentMessage> NextSent();
    // Drops what waits for `window`, which is being destroyed: its posted messages and timers.
    void Forget(HWND window);
    // What changed since the thread last looked at its queue (QS_ bits), and what waits now.
    DWORD NewInput(Clock::time_point now) const;
    DWORD WaitingInput(Clock::time_point now) const;
    // The thread looks at its queue: what was new is not any more.
    void Looked(Clock::time_point now);
    // When a timer that the thread has not seen due yet will be due; max() for none.
    Clock::time_point NextNewTimer() const;

    // Called on the thread's end.
    void End();

    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<Timer> timers;
    UINT_PTR nextThreadTimer = 1;
    bool quit = false;
    int quitCode = 0;
    bool ended = false;

private:
    const DWORD threadId_;
    const Wakeup wakeup_;
    DWORD newInput_ = 0;
    Clock::time_point lookedAt_{};
};

// Under UserLock: `sent` is done with `result`; its sender is woken.
void Complete(SentMessage &sent, LRESULT result);

// Milliseconds on the monotonic clock, as message times and timer callbacks count them.
DWORD TickCount();

} // namespace user32
