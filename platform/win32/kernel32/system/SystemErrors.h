// The system error codes of the system services' statuses, for every Win32 function built on
// devhost::SystemClient (registry, named events, mutexes).
#pragma once

#include <devhost/Protocol.h>

#include <windef.h>

namespace win32 {

// Also tells the person at the terminal, once per process, when the device host that keeps the
// registry and named objects does not answer, and what to do.
DWORD Win32ErrorOf(devhost::protocol::SystemStatus status);

} // namespace win32
