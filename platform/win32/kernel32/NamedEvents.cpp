// Named events are one object for every process of the logon session: the device host keeps
// each one's eventfd and hands it to every process that creates or opens the name, so a set
// here wakes a waiter there without any message.
#include "Event.h"

#include <win32/LastError.h>
#include "system/SystemErrors.h"

#include <win32/HandleTable.h>

#include <devhost/SystemClient.h>

namespace win32 {

HANDLE NamedEvent(std::u16string_view name, const EventRequest &request)
{
    devhost::SystemClient &system = devhost::SystemClient::ForProcess();
    devhost::SystemClient::ObjectOpened opened =
        request.create ? system.CreateEvent(name, request.manualReset, request.initialState) : system.OpenEvent(name);
    if (opened.status != devhost::protocol::SystemStatus::Ok) {
        return Fail(Win32ErrorOf(opened.status), HANDLE{nullptr});
    }
    const uint64_t hostHandle = opened.handle;
    auto event = std::make_shared<Event>(std::move(opened.event), opened.manualReset,
                                         [hostHandle] { devhost::SystemClient::ForProcess().CloseObject(hostHandle); });
    HANDLE handle = HandleTable::Process().Insert(std::move(event), request.access);
    if (handle == nullptr) {
        return Fail(ERROR_NO_SYSTEM_RESOURCES, HANDLE{nullptr});
    }
    // A create that found the name taken by an event opened that one, and says so.
    SetLastError(opened.alreadyExisted ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

} // namespace win32
