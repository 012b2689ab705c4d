#include "SystemErrors.h"

#include <devhost/SystemClient.h>

#include <winerror.h>

#include <atomic>
#include <cstdio>

namespace win32 {

using devhost::protocol::SystemStatus;

namespace {

void ReportUnreachableOnce()
{
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
        std::fprintf(stderr, "vexlo: the registry and named objects are not available: %s\n",
                     devhost::SystemClient::LastFailure().c_str());
    }
}

} // namespace

DWORD Win32ErrorOf(SystemStatus status)
{
    switch (status) {
    case SystemStatus::Ok: return ERROR_SUCCESS;
    case SystemStatus::NotFound: return ERROR_FILE_NOT_FOUND;
    case SystemStatus::KeyDeleted: return ERROR_KEY_DELETED;
    case SystemStatus::AccessDenied: return ERROR_ACCESS_DENIED;
    case SystemStatus::InvalidHandle: return ERROR_INVALID_HANDLE;
    case SystemStatus::InvalidParameter: return ERROR_INVALID_PARAMETER;
    case SystemStatus::NoMoreItems: return ERROR_NO_MORE_ITEMS;
    case SystemStatus::NotOwner: return ERROR_NOT_OWNER;
    case SystemStatus::PathNotFound: return ERROR_PATH_NOT_FOUND;
    case SystemStatus::StorageFailed: return ERROR_REGISTRY_IO_FAILED;
    case SystemStatus::OutOfResources: return ERROR_NO_SYSTEM_RESOURCES;
    case SystemStatus::HandleRevoked: return ERROR_HANDLE_REVOKED;
    case SystemStatus::HostUnreachable: ReportUnreachableOnce(); return ERROR_SERVICE_NOT_ACTIVE;
    }
    return ERROR_INVALID_FUNCTION;
}

} // namespace win32
