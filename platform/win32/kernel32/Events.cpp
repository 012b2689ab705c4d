#include "Event.h"

#include "EventDescriptor.h"

#include <win32/LastError.h>

#include <win32/HandleTable.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <mutex>

namespace win32 {

std::shared_ptr<Event> Event::Create(bool manualReset, bool initialState)
{
    devhost::UniqueFd counter(::eventfd(initialState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!counter) {
        return Fail(ErrorFromErrno(errno), std::shared_ptr<Event>());
    }
    return std::make_shared<Event>(std::move(counter), manualReset);
}

void Event::Set()
{
    // Fails only with the counter at its limit, which is signalled already.
    (void)::eventfd_write(counter_.Get(), 1);
}

void Event::Reset()
{
    std::lock_guard<std::mutex> hold(SignalLock());
    eventfd_t drained;
    (void)::eventfd_read(counter_.Get(), &drained);
}

Acquisition Event::TryAcquire()
{
    if (manualReset_) {
        pollfd readable{counter_.Get(), POLLIN, 0};
        return ::poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN) != 0 ? Acquisition::Acquired
                                                                               : Acquisition::NotSignalled;
    }
    eventfd_t taken;
    return ::eventfd_read(counter_.Get(), &taken) == 0 ? Acquisition::Acquired : Acquisition::NotSignalled;
}

void Event::Restore()
{
    if (!manualReset_) {
        Set();
    }
}

namespace {

// The access a handle gets for `desired`, with generic rights mapped to the event's own.
DWORD EventAccess(DWORD desired)
{
    struct Generic {
        DWORD right;
        DWORD meaning;
    };
    constexpr Generic kMapping[] = {
        {GENERIC_READ, STANDARD_RIGHTS_READ | EVENT_QUERY_STATE},
        {GENERIC_WRITE, STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE},
        {GENERIC_EXECUTE, STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE},
        {GENERIC_ALL, EVENT_ALL_ACCESS},
    };
    DWORD access = desired;
    for (const Generic &generic : kMapping) {
        if ((desired & generic.right) != 0) {
            access = (access & ~generic.right) | generic.meaning;
        }
    }
    return access;
}

HANDLE CreateEventObject(LPCWSTR name, const EventRequest &request)
{
    // An empty name makes an event without a name, as on the system.
    if (name != nullptr && *name != u'\0') {
        return NamedEvent(name, request);
    }
    std::shared_ptr<Event> event = Event::Create(request.manualReset, request.initialState);
    if (!event) {
        return nullptr;
    }
    HANDLE handle = HandleTable::Process().Insert(std::move(event), request.access);
    if (handle == nullptr) {
        return Fail(ERROR_NO_SYSTEM_RESOURCES, HANDLE{nullptr});
    }
    // A caller tells a new event from an existing named one by the last error.
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL ChangeEvent(HANDLE handle, void (Event::*change)())
{
    std::shared_ptr<Event> event = HandleTable::Process().Reference<Event>(handle, EVENT_MODIFY_STATE);
    if (!event) {
        return FALSE;
    }
    ((*event).*change)();
    return TRUE;
}

} // namespace

} // namespace win32

using win32::EventRequest;

extern "C" HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName)
{
    return win32::CreateEventObject(
        lpName, EventRequest{true, bManualReset != FALSE, bInitialState != FALSE, EVENT_ALL_ACCESS});
}

extern "C" HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES, LPCWSTR lpName, DWORD dwFlags, DWORD dwDesiredAccess)
{
    if ((dwFlags & ~DWORD{CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET}) != 0) {
        return win32::Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    }
    return win32::CreateEventObject(lpName, EventRequest{true, (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0,
                                                         (dwFlags & CREATE_EVENT_INITIAL_SET) != 0,
                                                         win32::EventAccess(dwDesiredAccess)});
}

extern "C" HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName)
{
    if (lpName == nullptr || *lpName == u'\0') {
        return win32::Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    }
    return win32::NamedEvent(lpName, EventRequest{false, false, false, win32::EventAccess(dwDesiredAccess)});
}

extern "C" BOOL WINAPI SetEvent(HANDLE hEvent)
{
    return win32::ChangeEvent(hEvent, &win32::Event::Set);
}

extern "C" BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    return win32::ChangeEvent(hEvent, &win32::Event::Reset);
}

int EventDescriptorOf(HANDLE event)
{
    std::shared_ptr<win32::Event> object = win32::HandleTable::Process().Reference<win32::Event>(event, 0);
    return object ? object->HostDescriptor() : -1;
}
