// The system error code that stands for an NTSTATUS, as the system converts the completion
// status of a request for GetLastError.
#pragma once

#include <windef.h>

namespace win32 {

// ERROR_MR_MID_NOT_FOUND for a status without a corresponding error code.
DWORD ErrorFromStatus(LONG status);

} // namespace win32
