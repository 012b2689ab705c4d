// Framework timers: one-shot or periodic, standard (clock-tick resolution) or high resolution,
// with their callback at dispatch level unless the timer's execution level is passive.
#pragma once

#include <wdf/wdfobject.h>

typedef VOID EVT_WDF_TIMER(WDFTIMER Timer);
typedef EVT_WDF_TIMER *PFN_WDF_TIMER;

#define TolerableDelayUnlimited ((ULONG)-1)

typedef struct _WDF_TIMER_CONFIG {
    ULONG Size;
    PFN_WDF_TIMER EvtTimerFunc;
    ULONG Period;                   // milliseconds; 0 for a one-shot timer
    BOOLEAN AutomaticSerialization; // serialize with the parent's synchronization scope
    ULONG TolerableDelay;           // milliseconds the expiry may be late
    WDF_TRI_STATE UseHighResolutionTimer;
} WDF_TIMER_CONFIG, *PWDF_TIMER_CONFIG;

FORCEINLINE VOID WDF_TIMER_CONFIG_INIT(PWDF_TIMER_CONFIG Config, PFN_WDF_TIMER EvtTimerFunc)
{
    RtlZeroMemory(Config, sizeof(WDF_TIMER_CONFIG));
    Config->Size = sizeof(WDF_TIMER_CONFIG);
    Config->EvtTimerFunc = EvtTimerFunc;
    Config->Period = 0;
    Config->AutomaticSerialization = TRUE;
    Config->TolerableDelay = 0;
}

FORCEINLINE VOID WDF_TIMER_CONFIG_INIT_PERIODIC(PWDF_TIMER_CONFIG Config, PFN_WDF_TIMER EvtTimerFunc, LONG Period)
{
    WDF_TIMER_CONFIG_INIT(Config, EvtTimerFunc);
    Config->Period = static_cast<ULONG>(Period);
}

// Due times and timeouts in 100 ns units: negative relative, positive absolute system time.
#define WDF_REL_TIMEOUT_IN_SEC(Time) (-(LONGLONG)(Time)*10000000LL)
#define WDF_REL_TIMEOUT_IN_MS(Time) (-(LONGLONG)(Time)*10000LL)
#define WDF_REL_TIMEOUT_IN_US(Time) (-(LONGLONG)(Time)*10LL)

extern "C" {
// The parent (in the attributes) must be a device or lie under one.
NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER *Timer);
// Returns TRUE when the timer was already queued; a queued timer is started anew.
BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime);
// Returns TRUE when the timer was queued. With Wait TRUE (passive level only, never from the
// timer's own callback) it also waits until a running callback has returned.
BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait);
WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer);
}
