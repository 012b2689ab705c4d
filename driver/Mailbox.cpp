// The mailbox transfer: a message written into the device's inbound FIFO, once there is room,
// and the device's waiting message read from the outbound one.
#include "Driver.h"

#define KRM_MBOX_COUNT_MASK 0x3FF
#define KRM_MBOX_TAG(status) (((status) >> 10) & 0x3F)
#define KRM_MBOX_WORDS(status) (((status) >> 16) & 0x3FF)

#define KRM_SEND_FIRST_DELAY (-50000LL)          // 5 ms, relative; doubled after each try
#define KRM_SEND_TRIES 10
#define KRM_WINDOW_STORE_WORDS 8                 // the widest window access, 32 bytes

// One access of `words` words (8, 4, 2 or 1) between the window and a record. Every store is
// followed by a full barrier; loads are not.
static VOID MoveChunk(volatile UCHAR *at, PULONG words, ULONG count, BOOLEAN toDevice)
{
    REGISTER_M256 wide;
    REGISTER_M128 half;
    ULONG64 pair;

    switch (count) {
    case 8:
        if (toDevice) {
            RtlCopyMemory(wide.Words, words, sizeof(wide.Words));
            WRITE_REGISTER_M256(reinterpret_cast<volatile REGISTER_M256 *>(at), wide);
        } else {
            wide = READ_REGISTER_M256(reinterpret_cast<volatile REGISTER_M256 *>(at));
            RtlCopyMemory(words, wide.Words, sizeof(wide.Words));
        }
        break;
    case 4:
        if (toDevice) {
            RtlCopyMemory(half.Words, words, sizeof(half.Words));
            WRITE_REGISTER_M128(reinterpret_cast<volatile REGISTER_M128 *>(at), half);
        } else {
            half = READ_REGISTER_M128(reinterpret_cast<volatile REGISTER_M128 *>(at));
            RtlCopyMemory(words, half.Words, sizeof(half.Words));
        }
        break;
    case 2:
        if (toDevice) {
            RtlCopyMemory(&pair, words, sizeof(pair));
            WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64 *>(at), pair);
        } else {
            pair = READ_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64 *>(at));
            RtlCopyMemory(words, &pair, sizeof(pair));
        }
        break;
    default:
        if (toDevice) {
            WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG *>(at), *words);
        } else {
            *words = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG *>(at));
        }
        break;
    }
    if (toDevice) {
        KeMemoryBarrier();
    }
}

// Moves `count` words between a record and the mailbox window, word 0 first: 32-byte accesses
// while at least eight words remain, then at most one access each of 16, 8 and 4 bytes.
static VOID MoveWindowWords(PDEVICE_CONTEXT context, PULONG words, ULONG count, BOOLEAN toDevice)
{
    volatile UCHAR *window = static_cast<volatile UCHAR *>(context->Regions[KRM_REGION_CONFIG].Mapped) + KRM_MBOX_DATA;
    ULONG index = 0;
    ULONG chunk = KRM_WINDOW_STORE_WORDS;

    while (index < count) {
        while (count - index < chunk) {
            chunk /= 2;
        }
        MoveChunk(window + index * sizeof(ULONG), words + index, chunk, toDevice);
        index += chunk;
    }
}

// Waits for room in the inbound FIFO (5, 10, 20 ... 2560 ms) and writes the message; returns
// the bytes written, 0 when the FIFO stayed full. Senders take turns under the send lock, so
// the words of two messages never interleave in the window; callers run at passive level.
ULONG SendToDevice(PDEVICE_CONTEXT context, PMESSAGE_RECORD record)
{
    ULONG need = record->dwordCount;
    ULONG tries = KRM_SEND_TRIES;
    ULONG written = 0;
    ULONG space;
    LARGE_INTEGER delay;

    WdfWaitLockAcquire(context->SendLock, nullptr);
    // A removed device, or one whose hardware is released, has no mailbox to write.
    if (!DeviceRemoved(context) && context->Regions[KRM_REGION_CONFIG].Mapped != nullptr) {
        delay.QuadPart = KRM_SEND_FIRST_DELAY;
        space = ReadRegister32(context, KRM_REGION_CONFIG, KRM_MBOX_TX_SPACE) & KRM_MBOX_COUNT_MASK;
        // The back-off waits on the stop event, which a surprise removal and the release of the
        // hardware set: a device pulled out meanwhile ends the send at once, without a further
        // access, instead of after the remaining tries or with a write to a device that is gone.
        while (space < need && tries > 0) {
            KeWaitForSingleObject(&context->StopEvent, Executive, KernelMode, FALSE, &delay);
            if (DeviceRemoved(context)) {
                break;
            }
            space = ReadRegister32(context, KRM_REGION_CONFIG, KRM_MBOX_TX_SPACE) & KRM_MBOX_COUNT_MASK;
            delay.QuadPart *= 2;
            tries--;
        }
        if (space >= need && !DeviceRemoved(context)) {
            MoveWindowWords(context, MessageWords(record), need, TRUE);
            written = need * sizeof(ULONG);
        }
    }
    WdfWaitLockRelease(context->SendLock);
    return written;
}

VOID ReleaseMessage(PDEVICE_CONTEXT context, ULONG tag)
{
    WriteRegister32(context, KRM_REGION_CONFIG, KRM_MBOX_RX_STATUS, tag);
}

// Reads the device's waiting message, if any; one of a length outside 4..512 words is released
// unread. The header words, length included, are the device's.
BOOLEAN ReceiveFromDevice(PDEVICE_CONTEXT context, PMESSAGE_RECORD record, PULONG tag)
{
    ULONG status;
    ULONG words;

    *tag = 0;
    if (DeviceRemoved(context)) {
        return FALSE;
    }
    status = ReadRegister32(context, KRM_REGION_CONFIG, KRM_MBOX_RX_STATUS);
    if ((status & KRM_MBOX_COUNT_MASK) == 0) {
        return FALSE;
    }
    *tag = KRM_MBOX_TAG(status);
    if (*tag == 0) {
        return FALSE;
    }
    words = KRM_MBOX_WORDS(status);
    if (words < MESSAGE_MIN_DWORDS || words > MESSAGE_MAX_DWORDS) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_MESSAGES, "message %u of %u words released unread", *tag, words);
        ReleaseMessage(context, *tag);
        return FALSE;
    }
    // Words past the message are not the device's; they read as zero.
    RtlZeroMemory(record, sizeof(*record));
    record->dwordCount = words;
    MoveWindowWords(context, MessageWords(record), words, FALSE);
    return TRUE;
}
