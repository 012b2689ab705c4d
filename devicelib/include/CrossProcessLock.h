// One process of a kind per logon session: a named mutex owned without waiting, for as long
// as the lock object lives. Ownership belongs to the acquiring thread and is recursive.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

inline constexpr char16_t kPluginLockName[] = u"vexlo.asioplugin";
inline constexpr char16_t kControlPanelLockName[] = u"vexlo.asiocontrolpanel";

class CrossProcessLock {
public:
    // The mutex handle and the same mutex as owned by the acquiring thread.
    struct Handles {
        HANDLE mutex = nullptr;
        HANDLE owned = nullptr;
    };

    explicit CrossProcessLock(Handles handles) : handles_(handles) {}
    // Releases the ownership, then closes the mutex.
    virtual ~CrossProcessLock();
    // Lets go of a lock that the calling thread does not own, which it cannot release: the system
    // abandons the mutex when the owning thread or the process ends, and the handle stays open
    // until the process ends, so that the name keeps its mutex meanwhile.
    static void Abandon(std::unique_ptr<CrossProcessLock> lock);
    CrossProcessLock(const CrossProcessLock &) = delete;
    CrossProcessLock &operator=(const CrossProcessLock &) = delete;

private:
    Handles handles_;
};

// The lock, or nothing when another thread or process holds it (or the name cannot be a
// mutex's). Never waits.
std::unique_ptr<CrossProcessLock> TryAcquire(const std::u16string &name);
