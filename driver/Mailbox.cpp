// The mailbox transfer: a message written into the device's inbound FIFO once there is room,
// and the device's waiting message read from the outbound one, over the mailbox accessors of
// Hardware.cpp.
#include "Driver.h"

#define KRM_SEND_FIRST_DELAY (-50000LL) // 5 ms, relative; doubled after each try
#define KRM_SEND_TRIES 10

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
    if (!DeviceRemoved(context) && MailboxMapped(context)) {
        delay.QuadPart = KRM_SEND_FIRST_DELAY;
        space = ReadMailboxSpace(context);
        // The back-off waits on the stop event, which a surprise removal and the release of the
        // hardware set: a device pulled out meanwhile ends the send at once, without a further
        // access, instead of after the remaining tries or with a write to a device that is gone.
        while (space < need && tries > 0) {
            KeWaitForSingleObject(&context->StopEvent, Executive, KernelMode, FALSE, &delay);
            if (DeviceRemoved(context)) {
                break;
            }
            space = ReadMailboxSpace(context);
            delay.QuadPart *= 2;
            tries--;
        }
        if (space >= need && !DeviceRemoved(context)) {
            WriteMailboxWindow(context, MessageWords(record), need);
            written = need * sizeof(ULONG);
        }
    }
    WdfWaitLockRelease(context->SendLock);
    return written;
}

// Reads the device's waiting message, if any; one of a length outside 4..512 words is released
// unread. The header words, length included, are the device's.
BOOLEAN ReceiveFromDevice(PDEVICE_CONTEXT context, PMESSAGE_RECORD record, PULONG tag)
{
    ULONG words;

    *tag = 0;
    if (DeviceRemoved(context)) {
        return FALSE;
    }
    if (!ReadMailboxStatus(context, tag, &words) || *tag == 0) {
        return FALSE;
    }
    if (words < MESSAGE_MIN_DWORDS || words > MESSAGE_MAX_DWORDS) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_MESSAGES, "message %u of %u words released unread", *tag, words);
        ReleaseMailboxMessage(context, *tag);
        return FALSE;
    }
    // Words past the message are not the device's; they read as zero.
    RtlZeroMemory(record, sizeof(*record));
    record->dwordCount = words;
    ReadMailboxWindow(context, MessageWords(record), words);
    return TRUE;
}
