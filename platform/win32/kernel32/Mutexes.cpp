// Mutexes, arbitrated by the device host for every process of the logon session: it knows
// which thread of which process owns each one, counts recursive acquisitions, and abandons a
// mutex whose owning thread or process ends. A wait on a mutex is the host's answer to an
// acquire, so a mutex is waited for alone, never among other objects.
#include <synchapi.h>

#include <win32/LastError.h>
#include "system/SystemErrors.h"

#include <win32/HandleTable.h>

#include <devhost/SystemClient.h>

#include <time.h>

namespace win32 {

namespace {

using devhost::protocol::SystemStatus;
using devhost::protocol::WaitOutcome;

devhost::SystemClient &System()
{
    return devhost::SystemClient::ForProcess();
}

class Mutex final : public Waitable {
public:
    explicit Mutex(uint64_t hostHandle) : hostHandle_(hostHandle) {}
    ~Mutex() override { System().CloseObject(hostHandle_); }

    Acquisition TryAcquire() override { return Take(0); }
    void Restore() override { System().ReleaseMutex(hostHandle_); }
    int PollDescriptor() const override { return -1; }

    WaitStatus WaitAlone(const Deadline &deadline) override
    {
        devhost::SystemClient::Acquired acquired = System().AcquireMutex(hostHandle_, MillisecondsLeft(deadline));
        if (acquired.status != SystemStatus::Ok) {
            SetLastError(Win32ErrorOf(acquired.status));
            return WaitStatus::Failed;
        }
        switch (acquired.outcome) {
        case WaitOutcome::Acquired: return WaitStatus::Signalled;
        case WaitOutcome::Abandoned: return WaitStatus::Abandoned;
        case WaitOutcome::TimedOut: break;
        }
        return WaitStatus::TimedOut;
    }

    BOOL Release()
    {
        SystemStatus status = System().ReleaseMutex(hostHandle_);
        return status == SystemStatus::Ok ? TRUE : Fail(Win32ErrorOf(status), FALSE);
    }

private:
    Acquisition Take(uint32_t timeoutMilliseconds)
    {
        devhost::SystemClient::Acquired acquired = System().AcquireMutex(hostHandle_, timeoutMilliseconds);
        if (acquired.status != SystemStatus::Ok || acquired.outcome == WaitOutcome::TimedOut) {
            return Acquisition::NotSignalled;
        }
        return acquired.outcome == WaitOutcome::Abandoned ? Acquisition::Abandoned : Acquisition::Acquired;
    }

    // The host times the wait: the deadline as milliseconds from now, rounded up.
    static uint32_t MillisecondsLeft(const Deadline &deadline)
    {
        timespec left;
        const timespec *remaining = deadline.Left(left);
        if (remaining == nullptr) {
            return devhost::protocol::kWaitForever;
        }
        uint64_t milliseconds =
            static_cast<uint64_t>(remaining->tv_sec) * 1000 + (remaining->tv_nsec + 999'999) / 1'000'000;
        return milliseconds >= devhost::protocol::kWaitForever ? devhost::protocol::kWaitForever - 1
                                                               : static_cast<uint32_t>(milliseconds);
    }

    const uint64_t hostHandle_;
};

// The access a handle gets for `desired`, with generic rights mapped to the mutex's own.
DWORD MutexAccess(DWORD desired)
{
    DWORD access = desired & ~DWORD{GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL};
    if ((desired & (GENERIC_READ | GENERIC_WRITE)) != 0) {
        access |= READ_CONTROL | MUTEX_MODIFY_STATE;
    }
    if ((desired & GENERIC_EXECUTE) != 0) {
        access |= SYNCHRONIZE;
    }
    if ((desired & GENERIC_ALL) != 0) {
        access |= MUTEX_ALL_ACCESS;
    }
    return access;
}

HANDLE Insert(devhost::SystemClient::ObjectOpened opened, DWORD access)
{
    if (opened.status != SystemStatus::Ok) {
        return Fail(Win32ErrorOf(opened.status), HANDLE{nullptr});
    }
    HANDLE handle = HandleTable::Process().Insert(std::make_shared<Mutex>(opened.handle), MutexAccess(access));
    if (handle == nullptr) {
        return Fail(ERROR_NO_SYSTEM_RESOURCES, HANDLE{nullptr});
    }
    SetLastError(opened.alreadyExisted ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

std::u16string_view NameOf(LPCWSTR name)
{
    return name != nullptr ? std::u16string_view(name) : std::u16string_view();
}

} // namespace

} // namespace win32

extern "C" HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess)
{
    if ((dwFlags & ~DWORD{CREATE_MUTEX_INITIAL_OWNER}) != 0) {
        return win32::Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    }
    return win32::Insert(
        win32::System().CreateMutex(win32::NameOf(lpName), (dwFlags & CREATE_MUTEX_INITIAL_OWNER) != 0),
        dwDesiredAccess);
}

extern "C" HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName)
{
    return CreateMutexExW(lpMutexAttributes, lpName, bInitialOwner ? CREATE_MUTEX_INITIAL_OWNER : 0, MUTEX_ALL_ACCESS);
}

extern "C" HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName)
{
    if (lpName == nullptr || *lpName == u'\0') {
        return win32::Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    }
    return win32::Insert(win32::System().OpenMutex(lpName), dwDesiredAccess);
}

extern "C" BOOL WINAPI ReleaseMutex(HANDLE hMutex)
{
    std::shared_ptr<win32::Mutex> mutex =
        win32::HandleTable::Process().Reference<win32::Mutex>(hMutex, MUTEX_MODIFY_STATE);
    return mutex ? mutex->Release() : FALSE;
}
