// Control protocol between the driver and its user-mode clients: the device interface,
// the control codes and the byte layout of every record. All values are little-endian.
#pragma once

#include <basetsd.h>
#include <devioctl.h>
#include <guiddef.h>

// {18249C9D-F45E-48BA-A97A-A85707913FF8}
DEFINE_GUID(GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, 0x18249c9d, 0xf45e, 0x48ba, 0xa9, 0x7a, 0xa8, 0x57, 0x07, 0x91, 0x3f,
            0xf8);

#define VEXLO_IOCTL(function, method) \
    CTL_CODE(FILE_DEVICE_UNKNOWN, function, method, FILE_READ_ACCESS | FILE_WRITE_ACCESS)

#define IOCTL_START_STREAMING VEXLO_IOCTL(0x802, METHOD_NEITHER)
#define IOCTL_STOP_STREAMING VEXLO_IOCTL(0x803, METHOD_NEITHER)
#define IOCTL_GET_SETTINGS VEXLO_IOCTL(0x804, METHOD_OUT_DIRECT)
#define IOCTL_SET_SETTINGS VEXLO_IOCTL(0x805, METHOD_IN_DIRECT)
#define IOCTL_MAP_PLAYBACK_BUFFERS VEXLO_IOCTL(0x806, METHOD_NEITHER)
#define IOCTL_MAP_RECORD_BUFFERS VEXLO_IOCTL(0x807, METHOD_NEITHER)
#define IOCTL_UNMAP_BUFFERS VEXLO_IOCTL(0x808, METHOD_NEITHER)
#define IOCTL_SET_BANK_EVENTS VEXLO_IOCTL(0x809, METHOD_NEITHER)
#define IOCTL_NOP_80A VEXLO_IOCTL(0x80A, METHOD_IN_DIRECT)
#define IOCTL_NOP_80B VEXLO_IOCTL(0x80B, METHOD_OUT_DIRECT)
#define IOCTL_GET_DEVICE_INFO VEXLO_IOCTL(0x80C, METHOD_OUT_DIRECT)
#define IOCTL_GET_CHANNEL_TABLE VEXLO_IOCTL(0x80D, METHOD_OUT_DIRECT)
#define IOCTL_GET_INTERRUPT_STATISTICS VEXLO_IOCTL(0x810, METHOD_OUT_DIRECT)
#define IOCTL_NOP_812 VEXLO_IOCTL(0x812, METHOD_NEITHER)
#define IOCTL_OPEN_CONNECTION VEXLO_IOCTL(0x813, METHOD_OUT_DIRECT)
#define IOCTL_CLOSE_CONNECTION VEXLO_IOCTL(0x814, METHOD_NEITHER)
#define IOCTL_READ_MESSAGES VEXLO_IOCTL(0x815, METHOD_OUT_DIRECT)
#define IOCTL_SEND_MESSAGE VEXLO_IOCTL(0x816, METHOD_IN_DIRECT)
#define IOCTL_WAIT_MESSAGES VEXLO_IOCTL(0x817, METHOD_OUT_DIRECT)
#define IOCTL_GET_CURRENT_BANK VEXLO_IOCTL(0x818, METHOD_OUT_DIRECT)
#define IOCTL_GET_DRIVER_VERSION VEXLO_IOCTL(0x819, METHOD_OUT_DIRECT)
#define IOCTL_SET_MESSAGE_RECEIVE VEXLO_IOCTL(0x820, METHOD_IN_DIRECT)
#define IOCTL_READ_REGISTER VEXLO_IOCTL(0x899, METHOD_OUT_DIRECT)

// Functions 0x806..0x809 are served in the requesting thread's context; all others in the queue.
#define VEXLO_FIRST_CALLER_CONTEXT_FUNCTION 0x806
#define VEXLO_LAST_CALLER_CONTEXT_FUNCTION 0x809

// Sample-rate code, 4 bits wide in the device's configuration block. 9 and 11..15 are not rates.
typedef enum _RateCode {
    RateCode44100 = 0,
    RateCode48000 = 1,
    RateCode88200 = 2,
    RateCode96000 = 3,
    RateCode176400 = 4,
    RateCode192000 = 5,
    RateCode352800 = 6,
    RateCode384000 = 7,
    RateCodeDsd64 = 8,
    RateCodeDsd128 = 10,
} RateCode;

#define VEXLO_CHANNELS_PER_DIRECTION 256
#define VEXLO_CHANNEL_BUFFER_SIZE 16384
#define VEXLO_MAX_RATE_ENTRIES 32
#define VEXLO_IDENTITY_TEXT_LENGTH 32

// The records are laid out so that natural alignment gives the wire layout; the checks below hold it.

typedef struct _SETTINGS_RECORD {
    ULONG rateCode;         // RateCode; bits 0-3 are applied
    ULONG bufferSizeCode;   // frames per half-buffer = 2 << code, 3..10
    ULONG channelCountCode; // channels per direction = 2 << code, 0..8
    ULONG sampleFormat;     // bit 0: 1 = 32-bit float, 0 = 32-bit integer
} SETTINGS_RECORD, *PSETTINGS_RECORD;

// Reply of both map requests: the user address of each channel buffer, 0 where unmapped.
typedef struct _BUFFER_ADDRESS_TABLE {
    ULONG64 address[VEXLO_CHANNELS_PER_DIRECTION];
} BUFFER_ADDRESS_TABLE, *PBUFFER_ADDRESS_TABLE;

typedef struct _BANK_EVENTS_RECORD {
    ULONG64 evenBankEvent; // event handle in the caller's process, 0 = none
    ULONG64 oddBankEvent;
} BANK_EVENTS_RECORD, *PBANK_EVENTS_RECORD;

typedef struct _DEVICE_INFO_RECORD {
    CHAR name[VEXLO_IDENTITY_TEXT_LENGTH]; // NUL-padded; 32 characters carry no NUL
    CHAR type[VEXLO_IDENTITY_TEXT_LENGTH];
    CHAR serialNumber[VEXLO_IDENTITY_TEXT_LENGTH];
    CHAR model[VEXLO_IDENTITY_TEXT_LENGTH];
    ULONG reserved;
    ULONG id;
    ULONG deviceVersion;
} DEVICE_INFO_RECORD, *PDEVICE_INFO_RECORD;

typedef struct _CHANNEL_TABLE_ENTRY {
    ULONG rateCode;
    USHORT maxChannels;
    USHORT zero;
} CHANNEL_TABLE_ENTRY, *PCHANNEL_TABLE_ENTRY;

typedef struct _CHANNEL_TABLE_RECORD {
    UCHAR count; // valid entries, 0..31
    UCHAR zero[3];
    CHANNEL_TABLE_ENTRY entries[VEXLO_MAX_RATE_ENTRIES];
} CHANNEL_TABLE_RECORD, *PCHANNEL_TABLE_RECORD;

typedef struct _INTERRUPT_STATISTICS_RECORD {
    UCHAR streaming; // 1 while a stream owner exists
    UCHAR unused1[7];
    LONGLONG isrTimestamp; // performance counter in the last ISR
    LONGLONG dpcTimestamp; // performance counter at the start of the last DPC
    ULONG missedInterrupts;
    UCHAR unused2[4];
} INTERRUPT_STATISTICS_RECORD, *PINTERRUPT_STATISTICS_RECORD;

typedef struct _REGISTER_READ_RECORD {
    ULONG region; // memory region 0, 1 or 2
    ULONG offset; // byte offset inside the region
} REGISTER_READ_RECORD, *PREGISTER_READ_RECORD;

typedef struct _VERSION_RECORD {
    UCHAR major;
    UCHAR minor;
    UCHAR patch;
    UCHAR zero[2];
} VERSION_RECORD, *PVERSION_RECORD;

typedef struct _RECEIVE_FLAG_RECORD {
    UCHAR enable; // nonzero turns delivery on
    UCHAR ignored[3];
} RECEIVE_FLAG_RECORD, *PRECEIVE_FLAG_RECORD;

// Word 0: connectionId (bits 0-15), total length in bytes (bits 16-31).
// Word 1: type in bits 0-2; the driver's own messages also carry bit 3.
// Word 3: checksum making the wrap-around sum of all dwordCount words zero.
typedef struct _MESSAGE_HEADER {
    ULONG word0;
    ULONG word1;
    ULONG word2;
    ULONG checksum;
} MESSAGE_HEADER, *PMESSAGE_HEADER;

#define MESSAGE_CONNECTION_BROADCAST 0xFFFF
#define MESSAGE_TYPE_CLOSE 0
#define MESSAGE_TYPE_OPEN 1
#define MESSAGE_TYPE_ACCEPTED 2
#define MESSAGE_TYPE_REFUSED 3
#define MESSAGE_DRIVER_FLAG 0x8
#define MESSAGE_BYTES 2048
#define MESSAGE_MAX_PAYLOAD (MESSAGE_BYTES - sizeof(MESSAGE_HEADER))
#define MESSAGE_MIN_DWORDS 4
#define MESSAGE_MAX_DWORDS (MESSAGE_BYTES / 4)

#define MESSAGE_CONNECTION_ID(word0) ((USHORT)((word0)&0xFFFF))
#define MESSAGE_LENGTH(word0) ((USHORT)((word0) >> 16))
#define MESSAGE_TYPE(word1) ((word1)&0x7)

typedef struct _MESSAGE_RECORD {
    union {
        UCHAR bytes[MESSAGE_BYTES];
        MESSAGE_HEADER header;
    } message;        // header, payload, zero fill
    ULONG dwordCount; // words that cross the mailbox, header included: 4..512
} MESSAGE_RECORD, *PMESSAGE_RECORD;

#define MESSAGE_BATCH_CAPACITY 5

typedef struct _MESSAGE_BATCH_RECORD {
    ULONG count; // 0..5, oldest first
    MESSAGE_RECORD messages[MESSAGE_BATCH_CAPACITY];
} MESSAGE_BATCH_RECORD, *PMESSAGE_BATCH_RECORD;

static_assert(sizeof(SETTINGS_RECORD) == 16);
static_assert(offsetof(SETTINGS_RECORD, bufferSizeCode) == 4);
static_assert(offsetof(SETTINGS_RECORD, channelCountCode) == 8);
static_assert(offsetof(SETTINGS_RECORD, sampleFormat) == 12);
static_assert(sizeof(BUFFER_ADDRESS_TABLE) == 2048);
static_assert(sizeof(BANK_EVENTS_RECORD) == 16);
static_assert(offsetof(BANK_EVENTS_RECORD, oddBankEvent) == 8);
static_assert(sizeof(DEVICE_INFO_RECORD) == 140);
static_assert(offsetof(DEVICE_INFO_RECORD, type) == 32);
static_assert(offsetof(DEVICE_INFO_RECORD, serialNumber) == 64);
static_assert(offsetof(DEVICE_INFO_RECORD, model) == 96);
static_assert(offsetof(DEVICE_INFO_RECORD, reserved) == 128);
static_assert(offsetof(DEVICE_INFO_RECORD, id) == 132);
static_assert(offsetof(DEVICE_INFO_RECORD, deviceVersion) == 136);
static_assert(sizeof(CHANNEL_TABLE_ENTRY) == 8);
static_assert(offsetof(CHANNEL_TABLE_ENTRY, maxChannels) == 4);
static_assert(sizeof(CHANNEL_TABLE_RECORD) == 260);
static_assert(offsetof(CHANNEL_TABLE_RECORD, entries) == 4);
static_assert(sizeof(INTERRUPT_STATISTICS_RECORD) == 32);
static_assert(offsetof(INTERRUPT_STATISTICS_RECORD, isrTimestamp) == 8);
static_assert(offsetof(INTERRUPT_STATISTICS_RECORD, dpcTimestamp) == 16);
static_assert(offsetof(INTERRUPT_STATISTICS_RECORD, missedInterrupts) == 24);
static_assert(sizeof(REGISTER_READ_RECORD) == 8);
static_assert(offsetof(REGISTER_READ_RECORD, offset) == 4);
static_assert(sizeof(VERSION_RECORD) == 5);
static_assert(sizeof(RECEIVE_FLAG_RECORD) == 4);
static_assert(sizeof(MESSAGE_HEADER) == 16);
static_assert(offsetof(MESSAGE_HEADER, checksum) == 12);
static_assert(sizeof(MESSAGE_RECORD) == 2052);
static_assert(offsetof(MESSAGE_RECORD, dwordCount) == 2048);
static_assert(sizeof(MESSAGE_BATCH_RECORD) == 10264);
static_assert(offsetof(MESSAGE_BATCH_RECORD, messages) == 4);
