// Thread-pool waits: a callback run on a pool thread when a waitable object is signalled.
#pragma once

#include <windef.h>
#include <winbase.h>

// A resource script sees the constants only.
#ifndef RC_INVOKED
typedef struct _TP_CALLBACK_INSTANCE TP_CALLBACK_INSTANCE, *PTP_CALLBACK_INSTANCE;
typedef struct _TP_CALLBACK_ENVIRON TP_CALLBACK_ENVIRON, *PTP_CALLBACK_ENVIRON;
typedef struct _TP_WAIT TP_WAIT, *PTP_WAIT;
typedef DWORD TP_WAIT_RESULT;

typedef VOID(CALLBACK *PTP_WAIT_CALLBACK)(PTP_CALLBACK_INSTANCE Instance, PVOID Context, PTP_WAIT Wait,
                                          TP_WAIT_RESULT WaitResult);

extern "C" {

// pcbe must be NULL here: every wait uses the process's default pool.
PTP_WAIT WINAPI CreateThreadpoolWait(PTP_WAIT_CALLBACK pfnwa, PVOID pv, PTP_CALLBACK_ENVIRON pcbe);
// Starts (or, with a NULL handle, stops) one wait; a wait that is already set is replaced.
// pftTimeout NULL waits without end; otherwise a relative time, negative, in 100 ns units.
VOID WINAPI SetThreadpoolWait(PTP_WAIT pwa, HANDLE h, PFILETIME pftTimeout);
VOID WINAPI WaitForThreadpoolWaitCallbacks(PTP_WAIT pwa, BOOL fCancelPendingCallbacks);
VOID WINAPI CloseThreadpoolWait(PTP_WAIT pwa);

} // extern "C"
#endif // RC_INVOKED
