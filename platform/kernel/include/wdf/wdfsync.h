// Framework spin locks.
#pragma once

#include <wdf/wdfobject.h>

extern "C" {
NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK *SpinLock);
void WdfSpinLockAcquire(WDFSPINLOCK SpinLock);
void WdfSpinLockRelease(WDFSPINLOCK SpinLock);
}

// Framework wait locks: held at passive level, and a holder may wait. Timeouts are in 100 ns
// units (negative relative); NULL waits as long as it takes, zero only tests.
extern "C" {
NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK *Lock);
// STATUS_SUCCESS once held, STATUS_TIMEOUT when the timeout passed first.
NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout);
VOID WdfWaitLockRelease(WDFWAITLOCK Lock);
}
