#include "HostConnection.h"

#include <win32/HandleTable.h>

#include <fcntl.h>

namespace win32 {

namespace {

// The handle table as the host sees it: the object's kind there, the handle's access and a
// descriptor of its own for the reply, so a CloseHandle meanwhile does not take it away.
std::optional<devhost::Client::HandleObject> Resolve(uint64_t value)
{
    std::optional<HandleTable::Entry> entry = HandleTable::Process().Find(reinterpret_cast<HANDLE>(value));
    if (!entry) {
        return std::nullopt;
    }
    devhost::Client::HandleObject object{entry->object->HostType(), entry->access, {}};
    if (object.type) {
        object.descriptor.Reset(::fcntl(entry->object->HostDescriptor(), F_DUPFD_CLOEXEC, 0));
    }
    return object;
}

} // namespace

std::optional<devhost::Client> ConnectToHost(std::string &error)
{
    return devhost::Client::Connect(devhost::HostPaths(devhost::MachineRoot()), error, Resolve);
}

DWORD ErrorOfUnservedCall(const devhost::Client &client)
{
    using devhost::protocol::ErrorReason;
    std::optional<ErrorReason> reason = client.LastErrorReason();
    if (!reason) {
        return ERROR_DEVICE_NOT_CONNECTED;
    }
    switch (*reason) {
    case ErrorReason::UnknownHandle: return ERROR_INVALID_HANDLE;
    case ErrorReason::Busy: return ERROR_BUSY;
    case ErrorReason::BadVersion: return ERROR_REVISION_MISMATCH;
    case ErrorReason::OtherUser: return ERROR_ACCESS_DENIED;
    case ErrorReason::ConnectionLimit: return ERROR_NO_SYSTEM_RESOURCES;
    case ErrorReason::Malformed:
    case ErrorReason::UnknownType: return ERROR_INVALID_DATA;
    case ErrorReason::BadCommand:
    case ErrorReason::Failed: break;
    }
    return ERROR_GEN_FAILURE;
}

} // namespace win32
