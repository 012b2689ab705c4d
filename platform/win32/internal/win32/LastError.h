// The thread's last error as the implementation sets it.
#pragma once

#include <winbase.h>

namespace win32 {

// Sets the last error and gives back what the failing call returns: `return Fail(ERROR_X, FALSE);`.
template <typename Result>
Result Fail(DWORD error, Result result)
{
    SetLastError(error);
    return result;
}

// The system error code closest to an errno value of the layer underneath.
DWORD ErrorFromErrno(int error);

} // namespace win32
