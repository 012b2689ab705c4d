// The driver's private header: per-device and per-handle state and the functions each file
// of the driver offers the others.
#pragma once

#include <wdf.h>

#include <VexloPublic.h>

#include "Trace.h"
#include "Tracing.h"

#define KRM_REGION_COUNT 3
#define KRM_INFO_TEXT_BUFFER 2046
#define KRM_INBOX_SLOTS 16
#define KRM_CFG_WORDS 8

// DEVICE_CONTEXT.PollMode
#define KRM_POLL_IDLE 0
#define KRM_POLL_SLOW 1
#define KRM_POLL_FAST 2

// FILE_CONTEXT.ConnectionState
#define KRM_CONNECTION_OPENING 1
#define KRM_CONNECTION_OPEN 2
#define KRM_CONNECTION_REFUSED 3
#define KRM_CONNECTION_IDLE 4

// A copy of the device's configuration block, read and written back whole. The driver changes
// only the fields below, through GetConfigField and SetConfigField; every other bit of the
// device's words is carried unchanged.
typedef struct _KRM_CONFIG_BLOCK {
    ULONG Words[KRM_CFG_WORDS];
} KRM_CONFIG_BLOCK, *PKRM_CONFIG_BLOCK;

typedef enum _KRM_CONFIG_FIELD {
    ConfigStreamEnable,     // all bits set to run, clear to stop
    ConfigRateCode,         // RateCode
    ConfigBufferSizeCode,   // frames per half-buffer = 2 << code
    ConfigSampleFormat,     // 1 float samples
    ConfigChannelCountCode, // channels = 2 << code
    ConfigWord3Bits,        // cleared at power-up
    ConfigWord5Bit,         // cleared at power-up; set, settings fail the check
    ConfigFieldCount
} KRM_CONFIG_FIELD;

typedef struct _KRM_REGION {
    PHYSICAL_ADDRESS Start;
    PVOID Mapped;
    ULONG Length;
} KRM_REGION, *PKRM_REGION;

typedef struct _KRM_CHANNEL_BUFFER {
    ULONG Size;
    PVOID Address;
    PHYSICAL_ADDRESS Physical;
    PMDL Mdl;
} KRM_CHANNEL_BUFFER, *PKRM_CHANNEL_BUFFER;

typedef struct _KRM_RATE_ENTRY {
    ULONG RateCode;
    USHORT MaxChannels;
} KRM_RATE_ENTRY, *PKRM_RATE_ENTRY;

typedef struct _DEVICE_CONTEXT {
    WDFDEVICE Device;
    BUS_INTERFACE_STANDARD BusInterface;  // referenced at device add
    KRM_REGION Regions[KRM_REGION_COUNT]; // mapped at hardware preparation
    KRM_CHANNEL_BUFFER PlaybackBuffers[VEXLO_CHANNELS_PER_DIRECTION];
    KRM_CHANNEL_BUFFER RecordBuffers[VEXLO_CHANNELS_PER_DIRECTION];
    ULONG AddressMask; // from the address-mask probe
    UCHAR RateCount;   // valid RateTable entries
    KRM_RATE_ENTRY RateTable[VEXLO_MAX_RATE_ENTRIES];
    CHAR Name[VEXLO_IDENTITY_TEXT_LENGTH]; // not NUL-terminated at 32 characters
    CHAR Type[VEXLO_IDENTITY_TEXT_LENGTH];
    CHAR SerialNumber[VEXLO_IDENTITY_TEXT_LENGTH];
    CHAR Model[VEXLO_IDENTITY_TEXT_LENGTH];
    ULONG Reserved; // never written
    ULONG Id;
    ULONG DeviceVersion;
    UCHAR LastBank; // bank counter last seen
    ULONG MissedInterrupts;
    LONGLONG IsrTimestamp;
    LONGLONG DpcTimestamp;
    PKEVENT EvenBankEvent; // referenced user events
    PKEVENT OddBankEvent;
    WDFFILEOBJECT StreamOwner; // referenced; NULL when stopped
    WDFWAITLOCK StreamLock;    // StreamOwner, configuration block updates
    WDFSPINLOCK Lock;          // Files, message state, bank events
    PKTHREAD MessageThread;
    KEVENT StopEvent;
    UCHAR PollMode; // 0 idle, 1 slow, 2 fast
    WDFCOLLECTION Files;
    KEVENT WorkEvent;
    WDFTIMER SlowPollTimer;
    WDFTIMER FastPollTimer;
    USHORT LastConnectionId;
    LONGLONG LastActivity; // 100 ns system time
    BOOLEAN Removed;       // set at surprise removal
    WDFWAITLOCK SendLock;  // one mailbox write at a time
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, DeviceGetContext)

// Removed is set at surprise removal while requests, the DPC and the message thread run.
FORCEINLINE BOOLEAN DeviceRemoved(PDEVICE_CONTEXT context)
{
    return ReadBooleanAcquire(&context->Removed);
}

typedef struct _KRM_INBOX {
    MESSAGE_RECORD Slots[KRM_INBOX_SLOTS];
    UCHAR WriteIndex;
    UCHAR ReadIndex;
    UCHAR Count;
} KRM_INBOX, *PKRM_INBOX;

typedef struct _FILE_CONTEXT {
    BOOLEAN ReceiveMessages;
    KEVENT ReplyEvent;     // set when the device answers an open
    ULONG ConnectionState; // 1 opening, 2 open, 3 refused, 4 idle
    USHORT ConnectionId;   // 0 without a connection
    KRM_INBOX Inbox;
    WDFQUEUE PendingWaits;   // held IOCTL_WAIT_MESSAGES
    HANDLE MappingProcessId; // owner of the mappings
    PVOID PlaybackMappings[VEXLO_CHANNELS_PER_DIRECTION];
    PVOID RecordMappings[VEXLO_CHANNELS_PER_DIRECTION];
} FILE_CONTEXT, *PFILE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FILE_CONTEXT, FileGetContext)

// A message's words as the mailbox moves them and the checksum sums them, word 0 first.
FORCEINLINE PULONG MessageWords(PMESSAGE_RECORD record)
{
    return reinterpret_cast<PULONG>(record->message.bytes);
}

extern "C" DRIVER_INITIALIZE DriverEntry;

// Driver.cpp
EVT_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
EVT_WDF_OBJECT_CONTEXT_CLEANUP DriverCleanup;

// Device.cpp
EVT_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
EVT_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
EVT_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
EVT_WDF_OBJECT_CONTEXT_CLEANUP DeviceCleanup;

// Hardware.cpp
NTSTATUS MapRegions(PDEVICE_CONTEXT context, WDFCMRESLIST resourcesTranslated);
VOID UnmapRegions(PDEVICE_CONTEXT context);
NTSTATUS ReadClientRegister(PDEVICE_CONTEXT context, ULONG region, ULONG offset, PULONG value);
NTSTATUS CheckConfigurationSpace(PDEVICE_CONTEXT context);
VOID WritePowerUpRegisters(PDEVICE_CONTEXT context);
VOID ReadConfigBlock(PDEVICE_CONTEXT context, PKRM_CONFIG_BLOCK block);
VOID WriteConfigBlock(PDEVICE_CONTEXT context, const KRM_CONFIG_BLOCK *block);
ULONG GetConfigField(const KRM_CONFIG_BLOCK *block, KRM_CONFIG_FIELD field);
VOID SetConfigField(PKRM_CONFIG_BLOCK block, KRM_CONFIG_FIELD field, ULONG value);
VOID SetConfigFlag(PKRM_CONFIG_BLOCK block, KRM_CONFIG_FIELD field, BOOLEAN set);
VOID ProgramChannelTables(PDEVICE_CONTEXT context);
UCHAR ReadBankCounter(PDEVICE_CONTEXT context);
USHORT ReadInformationLength(PDEVICE_CONTEXT context);
VOID ReadInformationText(PDEVICE_CONTEXT context, PCHAR text, USHORT length);
BOOLEAN MailboxMapped(PDEVICE_CONTEXT context);
ULONG ReadMailboxSpace(PDEVICE_CONTEXT context);
BOOLEAN ReadMailboxStatus(PDEVICE_CONTEXT context, PULONG tag, PULONG words);
VOID ReleaseMailboxMessage(PDEVICE_CONTEXT context, ULONG tag);
VOID WriteMailboxWindow(PDEVICE_CONTEXT context, PULONG words, ULONG count);
VOID ReadMailboxWindow(PDEVICE_CONTEXT context, PULONG words, ULONG count);

// Buffers.cpp
NTSTATUS AllocateBuffers(PDEVICE_CONTEXT context, ULONG size);
VOID FreeBuffers(PDEVICE_CONTEXT context);
NTSTATUS MapBuffers(PDEVICE_CONTEXT context, PFILE_CONTEXT fileContext);
BOOLEAN UnmapBuffers(PDEVICE_CONTEXT context, PFILE_CONTEXT fileContext);
NTSTATUS MapBuffersRequest(WDFREQUEST request, PDEVICE_CONTEXT context, PFILE_CONTEXT fileContext,
                           PVOID const *mappings);

// Settings.cpp
NTSTATUS CopySettings(WDFREQUEST request, PDEVICE_CONTEXT context, ULONG_PTR *information);
NTSTATUS ApplySettings(WDFREQUEST request, PDEVICE_CONTEXT context);
BOOLEAN CheckSettings(const KRM_CONFIG_BLOCK *block);
VOID RestoreSettings(PDEVICE_CONTEXT context);

// Info.cpp
VOID ParseInformationText(PDEVICE_CONTEXT context);
VOID SetFriendlyName(WDFDEVICE device, PDEVICE_CONTEXT context);
NTSTATUS CopyDeviceInfo(WDFREQUEST request, PDEVICE_CONTEXT context, ULONG_PTR *information);
NTSTATUS CopyChannelTable(WDFREQUEST request, PDEVICE_CONTEXT context, ULONG_PTR *information);

// Interrupt.cpp
NTSTATUS InterruptCreate(WDFDEVICE device);
EVT_WDF_INTERRUPT_ISR EvtInterruptIsr;
EVT_WDF_INTERRUPT_DPC EvtInterruptDpc;
VOID StartStreaming(PDEVICE_CONTEXT context, WDFFILEOBJECT fileObject);
VOID StopStreaming(PDEVICE_CONTEXT context);
VOID OwnerCleanup(PDEVICE_CONTEXT context, WDFFILEOBJECT fileObject);
VOID ResumeStreaming(PDEVICE_CONTEXT context);
VOID EndStreamWithHardware(PDEVICE_CONTEXT context);
NTSTATUS CopyInterruptStatistics(WDFREQUEST request, PDEVICE_CONTEXT context, ULONG_PTR *information);
NTSTATUS CopyCurrentBank(WDFREQUEST request, PDEVICE_CONTEXT context, ULONG_PTR *information);
NTSTATUS SetBankEventsRequest(WDFREQUEST request, PDEVICE_CONTEXT context);
VOID ReleaseBankEvents(PDEVICE_CONTEXT context);

// File.cpp
EVT_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
EVT_WDF_FILE_CLEANUP EvtFileCleanup;
EVT_WDF_FILE_CLOSE EvtFileClose;

// Connections.cpp
NTSTATUS FileSetUp(WDFDEVICE device, WDFFILEOBJECT fileObject);
VOID FileTearDown(WDFFILEOBJECT fileObject);
USHORT NextConnectionId(USHORT last);
BOOLEAN RouteMessage(PDEVICE_CONTEXT context, const MESSAGE_RECORD *message);
ULONG DeliverPending(PFILE_CONTEXT file);
ULONG_PTR SetMessageReceive(PDEVICE_CONTEXT context, WDFREQUEST request);
ULONG_PTR OpenConnection(PDEVICE_CONTEXT context, WDFREQUEST request);
ULONG_PTR CloseConnection(PDEVICE_CONTEXT context, WDFREQUEST request);
ULONG_PTR SendMessage(PDEVICE_CONTEXT context, WDFREQUEST request);
ULONG_PTR ReadMessages(PDEVICE_CONTEXT context, WDFREQUEST request);
BOOLEAN WaitMessages(WDFREQUEST request);

// Mailbox.cpp
ULONG SendToDevice(PDEVICE_CONTEXT context, PMESSAGE_RECORD record);
BOOLEAN ReceiveFromDevice(PDEVICE_CONTEXT context, PMESSAGE_RECORD record, PULONG tag);

// MessageThread.cpp
NTSTATUS CreateChannel(PDEVICE_CONTEXT context);
NTSTATUS StartThread(PDEVICE_CONTEXT context);
VOID StopThread(PDEVICE_CONTEXT context);
KSTART_ROUTINE MessageThreadStart;
EVT_WDF_TIMER EvtPollTimer;
VOID UpdatePollingMode(PDEVICE_CONTEXT context);
VOID Kick(PDEVICE_CONTEXT context);

// Queue.cpp
NTSTATUS QueueInitialize(WDFDEVICE device);
EVT_WDF_IO_IN_CALLER_CONTEXT EvtIoInCallerContext;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_STOP EvtIoStop;
