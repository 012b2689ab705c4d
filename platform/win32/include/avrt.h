// The multimedia class scheduler: a thread joins a task ("Pro Audio", "Audio", ...) and runs
// with the task's real-time scheduling, at a priority within it, until it leaves. Where the
// system grants no real-time scheduling, joining fails with ERROR_PRIVILEGE_NOT_HELD and the
// thread runs on as it was.
#pragma once

#include <windef.h>
#include <winbase.h>

#ifndef RC_INVOKED

typedef enum _AVRT_PRIORITY {
    AVRT_PRIORITY_VERYLOW = -2,
    AVRT_PRIORITY_LOW = -1,
    AVRT_PRIORITY_NORMAL = 0,
    AVRT_PRIORITY_HIGH = 1,
    AVRT_PRIORITY_CRITICAL = 2
} AVRT_PRIORITY,
    *PAVRT_PRIORITY;

extern "C" {

HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex);
BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority);
BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);

} // extern "C"

#endif // RC_INVOKED
