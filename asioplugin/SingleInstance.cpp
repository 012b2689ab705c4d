#include "SingleInstance.h"

#include <CrossProcessLock.h>

#include <windows.h>

#include <memory>
#include <mutex>

namespace {

// Set on the thread that took the lock: the mutex is that thread's (ownership is per thread).
thread_local bool lockTakenOnThisThread = false;

// The lock is taken on a host thread (in init), and the plug-in goes on whichever thread unloads
// it, or at the process's end. Releasing a mutex that this thread does not own fails, and the
// lock's release treats that as fatal: unloading would end the host. So it is released only on
// the thread that took it; elsewhere it is left to the system, which abandons the mutex when its
// owning thread or the process ends (the next owner takes it over), and closes the handle at the
// process's end.
class SingleInstanceLock {
public:
    bool hold()
    {
        std::lock_guard<std::mutex> guard(guard_);
        if (!lock_) {
            lock_ = TryAcquire(kPluginLockName);
            lockTakenOnThisThread = lock_ != nullptr;
        }
        return lock_ != nullptr;
    }

    ~SingleInstanceLock()
    {
        if (!lockTakenOnThisThread) {
            CrossProcessLock::Abandon(std::move(lock_));
        }
    }

private:
    std::mutex guard_;
    std::unique_ptr<CrossProcessLock> lock_;
};

SingleInstanceLock singleInstanceLock;

} // namespace

bool holdSingleInstanceLock()
{
    return singleInstanceLock.hold();
}
