// The driver's event provider: three events written from the DPC while a consumer listens.
#pragma once

#include <evntprov.h>

// {35F683D9-B72A-41E9-B3A9-703E8A14443C}
DEFINE_GUID(VEXLO_PROVIDER_GUID, 0x35f683d9, 0xb72a, 0x41e9, 0xb3, 0xa9, 0x70, 0x3e, 0x8a, 0x14, 0x44, 0x3c);

#define VEXLO_EVENT_BANK 1
#define VEXLO_EVENT_MISSED 2
#define VEXLO_EVENT_LATENCY 3
#define VEXLO_CHANNEL_SYSTEM 8
#define VEXLO_LEVEL_INFORMATIONAL 4
#define VEXLO_KEYWORD_SYSTEM 0x8000000000000000ull

NTSTATUS RegisterProvider(VOID);
VOID UnregisterProvider(VOID);

// One bit, kept by the enable callback: whether a consumer takes the three events.
extern volatile LONG ProviderEventsEnabled;
#define EventTracingEnabled() (ProviderEventsEnabled != 0)

VOID WriteBankEvent(UCHAR bank);
VOID WriteMissedEvent(UCHAR missed);
VOID WriteLatencyEvent(ULONGLONG latency);
