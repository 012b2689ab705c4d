// The multimedia timer.
#pragma once

#include <windef.h>

#ifndef RC_INVOKED

extern "C" {

// Milliseconds since the system started, on the monotonic clock; wraps to 0 after 2^32 - 1.
DWORD WINAPI timeGetTime(void);

} // extern "C"

#endif // RC_INVOKED
