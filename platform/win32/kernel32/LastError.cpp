#include <win32/LastError.h>

#include <cerrno>

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

} // namespace

extern "C" DWORD WINAPI GetLastError(void)
{
    return lastError;
}

extern "C" VOID WINAPI SetLastError(DWORD dwErrCode)
{
    lastError = dwErrCode;
}

namespace win32 {

DWORD ErrorFromErrno(int error)
{
    switch (error) {
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    default: return ERROR_GEN_FAILURE;
    }
}

} // namespace win32
