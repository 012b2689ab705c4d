// Event provider registration, its enable state and the three event writes.
#include "Driver.h"

static REGHANDLE ProviderHandle = 0;
volatile LONG ProviderEventsEnabled = 0;

static const EVENT_DESCRIPTOR BankEvent = {
    VEXLO_EVENT_BANK, 0, VEXLO_CHANNEL_SYSTEM, VEXLO_LEVEL_INFORMATIONAL, 0, 0, VEXLO_KEYWORD_SYSTEM};
static const EVENT_DESCRIPTOR MissedEvent = {
    VEXLO_EVENT_MISSED, 0, VEXLO_CHANNEL_SYSTEM, VEXLO_LEVEL_INFORMATIONAL, 0, 0, VEXLO_KEYWORD_SYSTEM};
static const EVENT_DESCRIPTOR LatencyEvent = {
    VEXLO_EVENT_LATENCY, 0, VEXLO_CHANNEL_SYSTEM, VEXLO_LEVEL_INFORMATIONAL, 0, 0, VEXLO_KEYWORD_SYSTEM};

// All three events share level and keyword, so one bit tells whether they are enabled.
static VOID ProviderEnableCallback(LPCGUID SourceId, ULONG ControlCode, UCHAR Level, ULONGLONG MatchAnyKeyword,
                                   ULONGLONG MatchAllKeyword, PEVENT_FILTER_DESCRIPTOR FilterData,
                                   PVOID CallbackContext)
{
    BOOLEAN enabled = FALSE;

    UNREFERENCED_PARAMETER(SourceId);
    UNREFERENCED_PARAMETER(FilterData);
    UNREFERENCED_PARAMETER(CallbackContext);

    if (ControlCode == EVENT_CONTROL_CODE_ENABLE_PROVIDER) {
        enabled = (Level == 0 || Level >= VEXLO_LEVEL_INFORMATIONAL) &&
                  (MatchAnyKeyword == 0 || (MatchAnyKeyword & VEXLO_KEYWORD_SYSTEM) != 0) &&
                  (MatchAllKeyword & VEXLO_KEYWORD_SYSTEM) == MatchAllKeyword;
    } else if (ControlCode != EVENT_CONTROL_CODE_DISABLE_PROVIDER) {
        return;
    }
    __atomic_store_n(&ProviderEventsEnabled, enabled ? 1 : 0, __ATOMIC_RELEASE);
}

NTSTATUS RegisterProvider(VOID)
{
    if (ProviderHandle != 0) {
        return STATUS_SUCCESS;
    }
    return EtwRegister(&VEXLO_PROVIDER_GUID, ProviderEnableCallback, nullptr, &ProviderHandle);
}

VOID UnregisterProvider(VOID)
{
    if (ProviderHandle != 0) {
        EtwUnregister(ProviderHandle);
        ProviderHandle = 0;
        __atomic_store_n(&ProviderEventsEnabled, 0, __ATOMIC_RELEASE);
    }
}

static VOID WriteEvent(PCEVENT_DESCRIPTOR descriptor, const VOID *value, ULONG size)
{
    EVENT_DATA_DESCRIPTOR data;

    EventDataDescCreate(&data, value, size);
    EtwWriteTransfer(ProviderHandle, descriptor, nullptr, nullptr, 1, &data);
}

VOID WriteBankEvent(UCHAR bank)
{
    WriteEvent(&BankEvent, &bank, sizeof(bank));
}

VOID WriteMissedEvent(UCHAR missed)
{
    WriteEvent(&MissedEvent, &missed, sizeof(missed));
}

VOID WriteLatencyEvent(ULONGLONG latency)
{
    WriteEvent(&LatencyEvent, &latency, sizeof(latency));
}
