#include "MessageQueue.h"

#include "Window.h"

#include <win32/LastError.h>

#include <time.h>

#include <algorithm>
#include <map>

namespace user32 {

namespace {

// The queues of the process's threads, by thread id. Never destroyed.
std::map<DWORD, std::weak_ptr<MessageQueue>> &Queues()
{
    static auto *const queues = new std::map<DWORD, std::weak_ptr<MessageQueue>>;
    return *queues;
}

// The thread's queue, ended with the thread.
class ThreadQueue {
public:
    ~ThreadQueue();

    std::shared_ptr<MessageQueue> queue;
};

thread_local ThreadQueue threadQueue;
// Trivially destroyed, so still readable while the thread's other objects run down.
thread_local bool threadEnded = false;

ThreadQueue::~ThreadQueue()
{
    threadEnded = true;
    if (queue) {
        queue->End();
    }
}

} // namespace

std::shared_ptr<MessageQueue> MessageQueue::Current()
{
    if (threadEnded) {
        return win32::Fail(ERROR_INVALID_THREAD_ID, std::shared_ptr<MessageQueue>());
    }
    if (!threadQueue.queue) {
        std::optional<Wakeup> wakeup = Wakeup::Make();
        if (!wakeup) {
            return win32::Fail(ERROR_NO_SYSTEM_RESOURCES, std::shared_ptr<MessageQueue>());
        }
        auto queue = std::make_shared<MessageQueue>(GetCurrentThreadId(), std::move(*wakeup));
        UserGuard hold(UserLock());
        Queues()[queue->ThreadId()] = queue;
        threadQueue.queue = std::move(queue);
    }
    return threadQueue.queue;
}

std::shared_ptr<MessageQueue> MessageQueue::OfThread(DWORD threadId)
{
    auto found = Queues().find(threadId);
    return found != Queues().end() ? found->second.lock() : nullptr;
}

bool MessageQueue::Post(const MSG &message)
{
    if (ended) {
        return win32::Fail(ERROR_INVALID_THREAD_ID, false);
    }
    if (posted.size() >= kPostedLimit) {
        return win32::Fail(ERROR_NOT_ENOUGH_QUOTA, false);
    }
    posted.push_back(message);
    newInput_ |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    Wake();
    return true;
}

void MessageQueue::PostQuit(int exitCode)
{
    quit = true;
    quitCode = exitCode;
    newInput_ |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    Wake();
}

void MessageQueue::Send(std::shared_ptr<SentMessage> message)
{
    if (ended) {
        Complete(*message, 0);
        return;
    }
    sent.push_back(std::move(message));
    newInput_ |= QS_SENDMESSAGE;
    Wake();
}

std::shared_ptr<SentMessage> MessageQueue::NextSent()
{
    while (!sent.empty()) {
        std::shared_ptr<SentMessage> next = std::move(sent.front());
        sent.pop_front();
        if (!next->withdrawn || !*next->withdrawn) {
            return next;
        }
    }
    return nullptr;
}

void MessageQueue::Forget(HWND window)
{
    std::erase_if(posted, [&](const MSG &message) { return message.hwnd == window; });
    std::erase_if(timers, [&](const Timer &timer) { return timer.window == window; });
}

DWORD MessageQueue::NewInput(Clock::time_point now) const
{
    DWORD bits = newInput_;
    if (std::any_of(timers.begin(), timers.end(),
                    [&](const Timer &timer) { return timer.due > lookedAt_ && timer.due <= now; })) {
        bits |= QS_TIMER;
    }
    return bits;
}

DWORD MessageQueue::WaitingInput(Clock::time_point now) const
{
    DWORD bits = 0;
    if (!posted.empty() || quit) {
        bits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    }
    if (!sent.empty()) {
        bits |= QS_SENDMESSAGE;
    }
    if (std::any_of(timers.begin(), timers.end(), [&](const Timer &timer) { return timer.due <= now; })) {
        bits |= QS_TIMER;
    }
    return bits;
}

void MessageQueue::Looked(Clock::time_point now)
{
    newInput_ = 0;
    lookedAt_ = now;
}

Clock::time_point MessageQueue::NextNewTimer() const
{
    Clock::time_point next = Clock::time_point::max();
    for (const Timer &timer : timers) {
        if (timer.due > lookedAt_) {
            next = std::min(next, timer.due);
        }
    }
    return next;
}

void MessageQueue::End()
{
    UserGuard hold(UserLock());
    ended = true;
    auto mine = Queues().find(threadId_);
    if (mine != Queues().end() && mine->second.lock().get() == this) {
        Queues().erase(mine);
    }
    for (const std::shared_ptr<Window> &window : WindowTable::Process().All()) {
        if (window->queue.get() == this) {
            Unlink(window->handle);
        }
    }
    for (const std::shared_ptr<SentMessage> &waiting : sent) {
        Complete(*waiting, 0);
    }
    sent.clear();
    posted.clear();
    timers.clear();
}

void Complete(SentMessage &sent, LRESULT result)
{
    sent.result = result;
    sent.done = true;
    if (sent.sender) {
        sent.sender->Wake();
    }
}

DWORD TickCount()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                              static_cast<uint64_t>(now.tv_nsec) / 1'000'000);
}

} // namespace user32
