#include "SingleInstance.h"

#include <CrossProcessLock.h>

#include <wil/resource.h>

#include <windows.h>

#include <memory>
#include <mutex>

namespace {

// The lock belongs to the thread that took it (a host thread, in init), and the plug-in goes on
// whichever thread unloads it, or at the process's end. Releasing a mutex this thread does not
// own fails, and the lock's release treats that as fatal: unloading would end the host. So the
// holder first asks the mutex, under a handle of its own, whether this thread may release it.
class SingleInstanceLock {
public:
    bool hold()
    {
        std::lock_guard<std::mutex> guard(guard_);
        if (!lock_) {
            lock_ = TryAcquire(kPluginLockName);
        }
        return lock_ != nullptr;
    }

    ~SingleInstanceLock()
    {
        if (lock_ && !ownedByThisThread()) {
            // Another thread owns it: the system abandons it when that thread or the process
            // ends, and closes the handle at the process's end.
            (void)lock_.release();
        }
    }

private:
    // Asked under a handle of its own: a wait with no time-out times out while a live thread
    // owns the mutex; it succeeds for a mutex whose owner has ended, which is this thread's then,
    // as the lock's release expects; and it succeeds, one level deeper, for the owning thread.
    // A mutex that some thread took after its owner ended and has let go since is free and
    // succeeds too, so a success is given back and a second release tells the two apart.
    static bool ownedByThisThread()
    {
        wil::UniqueObject mutex(CreateMutexExW(nullptr, kPluginLockName, 0, MUTEX_ALL_ACCESS));
        if (!mutex) {
            return false;
        }
        switch (WaitForSingleObjectEx(mutex.get(), 0, FALSE)) {
        case WAIT_ABANDONED:
            return true;
        case WAIT_OBJECT_0:
            ReleaseMutex(mutex.get());
            if (!ReleaseMutex(mutex.get())) {
                return false;   // it was free, not this thread's
            }
            // This thread owned it: the level just given back is taken again for the lock's release.
            return WaitForSingleObjectEx(mutex.get(), 0, FALSE) == WAIT_OBJECT_0;
        default:
            return false;
        }
    }

    std::mutex guard_;
    std::unique_ptr<CrossProcessLock> lock_;
};

SingleInstanceLock singleInstanceLock;

} // namespace

bool holdSingleInstanceLock()
{
    return singleInstanceLock.hold();
}
