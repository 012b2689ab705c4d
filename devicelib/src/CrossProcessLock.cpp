#include <CrossProcessLock.h>

#include "FailFast.h"

CrossProcessLock::~CrossProcessLock()
{
    if (handles_.mutex == nullptr) {
        return; // abandoned
    }
    if (!ReleaseMutex(handles_.owned)) {
        devicelib::FailFast("the single-instance lock could not be released", GetLastError());
    }
    if (!CloseHandle(handles_.mutex)) {
        devicelib::FailFast("the single-instance lock's handle could not be closed", GetLastError());
    }
}

void CrossProcessLock::Abandon(std::unique_ptr<CrossProcessLock> lock)
{
    if (lock) {
        lock->handles_ = {};
    }
}

std::unique_ptr<CrossProcessLock> TryAcquire(const std::u16string &name)
{
    CrossProcessLock::Handles handles;
    handles.mutex = CreateMutexExW(nullptr, name.c_str(), 0, MUTEX_ALL_ACCESS);
    if (handles.mutex == nullptr) {
        return nullptr;
    }
    switch (WaitForSingleObjectEx(handles.mutex, 0, FALSE)) {
    case WAIT_TIMEOUT: CloseHandle(handles.mutex); return nullptr;
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
        // An owner that ended without releasing leaves the lock to this thread all the same.
        handles.owned = handles.mutex;
        return std::make_unique<CrossProcessLock>(handles);
    default: devicelib::FailFast("the single-instance lock could not be waited for", GetLastError());
    }
}
