// The device message channel: connections between handles and the device's controller, sends
// into the device's inbound mailbox, and the message thread, which polls the outbound mailbox
// (woken by a fast timer while traffic flows and a slow one when idle), routes each message
// into the inboxes of the handles it belongs to and completes their held wait requests.
#include "Driver.h"

#define KRM_MBOX_COUNT_MASK 0x3FF
#define KRM_MBOX_TAG(status) (((status) >> 10) & 0x3F)
#define KRM_MBOX_WORDS(status) (((status) >> 16) & 0x3FF)

#define KRM_SLOW_POLL_PERIOD_MS 500
#define KRM_SLOW_POLL_TOLERANCE_MS 100
#define KRM_FAST_POLL_PERIOD_MS 2
#define KRM_POLL_START_NOW (-1LL)                // 100 ns, relative
#define KRM_FAST_AFTER_ACTIVITY 1000000LL        // 100 ms
#define KRM_SLOW_AFTER_SILENCE 10010000LL        // 1.001 s
#define KRM_OPEN_REPLY_TIMEOUT (-10000000LL)     // 1 s, relative
#define KRM_SEND_FIRST_DELAY (-50000LL)          // 5 ms, relative; doubled after each try
#define KRM_SEND_TRIES 10
#define KRM_CONNECTION_LAST 0xFFFE
#define KRM_WINDOW_STORE_WORDS 8                 // the widest window access, 32 bytes

static VOID UpdatePollingMode(PDEVICE_CONTEXT context);

static VOID InboxReset(PKRM_INBOX inbox)
{
    inbox->WriteIndex = 0xFF;
    inbox->ReadIndex = 0xFF;
    inbox->Count = 0;
}

static BOOLEAN InboxPush(PKRM_INBOX inbox, const MESSAGE_RECORD *record)
{
    if (inbox->Count == KRM_INBOX_SLOTS) {
        return FALSE;
    }
    inbox->WriteIndex++;
    inbox->Count++;
    RtlCopyMemory(&inbox->Slots[inbox->WriteIndex % KRM_INBOX_SLOTS], record, sizeof(MESSAGE_RECORD));
    return TRUE;
}

static BOOLEAN InboxPop(PKRM_INBOX inbox, PMESSAGE_RECORD record)
{
    if (inbox->Count == 0) {
        return FALSE;
    }
    inbox->ReadIndex++;
    inbox->Count--;
    RtlCopyMemory(record, &inbox->Slots[inbox->ReadIndex % KRM_INBOX_SLOTS], sizeof(MESSAGE_RECORD));
    return TRUE;
}

static PULONG MessageWords(PMESSAGE_RECORD record)
{
    return reinterpret_cast<PULONG>(record->message.bytes);
}

USHORT NextConnectionId(USHORT last)
{
    return last < KRM_CONNECTION_LAST ? static_cast<USHORT>(last + 1) : 1;
}

// Word 3 makes the wrap-around sum of the message's words zero.
static VOID SetChecksum(PMESSAGE_RECORD record)
{
    PULONG words = MessageWords(record);
    ULONG sum = 0;

    record->message.header.checksum = 0;
    for (ULONG i = 0; i < record->dwordCount; i++) {
        sum += words[i];
    }
    record->message.header.checksum = 0 - sum;
}

// The driver's own messages: header only, bit 3 of word 1 set, the type in bits 0-2.
static VOID BuildDriverMessage(PMESSAGE_RECORD record, USHORT connectionId, ULONG type)
{
    RtlZeroMemory(record, sizeof(*record));
    record->message.header.word0 = (static_cast<ULONG>(sizeof(MESSAGE_HEADER)) << 16) | connectionId;
    record->message.header.word1 = MESSAGE_DRIVER_FLAG | type;
    record->dwordCount = MESSAGE_MIN_DWORDS;
    SetChecksum(record);
}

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
static ULONG SendToDevice(PDEVICE_CONTEXT context, PMESSAGE_RECORD record)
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

static VOID ReleaseMessage(PDEVICE_CONTEXT context, ULONG tag)
{
    WriteRegister32(context, KRM_REGION_CONFIG, KRM_MBOX_RX_STATUS, tag);
}

// Reads the device's waiting message, if any; one of a length outside 4..512 words is released
// unread. The header words, length included, are the device's.
static BOOLEAN ReceiveFromDevice(PDEVICE_CONTEXT context, PMESSAGE_RECORD record, PULONG tag)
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

// Completes the handle's oldest held wait with up to five messages; called under Lock.
// Returns the number of messages taken from the inbox.
static ULONG DeliverPending(PFILE_CONTEXT file)
{
    NTSTATUS status;
    WDFREQUEST request;
    PMESSAGE_BATCH_RECORD batch;
    ULONG count;

    status = WdfIoQueueRetrieveNextRequest(file->PendingWaits, &request);
    if (!NT_SUCCESS(status)) {
        if (status != STATUS_NO_MORE_ENTRIES) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_MESSAGES, "WdfIoQueueRetrieveNextRequest failed %#x", status);
        }
        return 0;
    }
    status = WdfRequestRetrieveOutputBuffer(request, sizeof(MESSAGE_BATCH_RECORD), reinterpret_cast<PVOID *>(&batch),
                                            nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_MESSAGES, "held wait without a batch buffer %#x", status);
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
        return 0;
    }
    count = 0;
    batch->count = 0;
    while (count < MESSAGE_BATCH_CAPACITY && InboxPop(&file->Inbox, &batch->messages[count])) {
        count++;
        batch->count = count;
    }
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, file->Inbox.Count);
    return count;
}

// Offers one device message to every receiving handle; called under Lock. FALSE when a handle
// it belongs to had no room, so the message must stay in the device.
static BOOLEAN RouteMessage(PDEVICE_CONTEXT context, const MESSAGE_RECORD *message)
{
    BOOLEAN delivered = TRUE;
    USHORT connectionId = MESSAGE_CONNECTION_ID(message->message.header.word0);
    ULONG type = MESSAGE_TYPE(message->message.header.word1);

    for (ULONG i = 0; i < WdfCollectionGetCount(context->Files); i++) {
        PFILE_CONTEXT file = FileGetContext(WdfCollectionGetItem(context->Files, i));
        BOOLEAN match;

        if (!file->ReceiveMessages) {
            continue;
        }
        match = file->ConnectionId == connectionId;
        if (match && file->ConnectionState == KRM_CONNECTION_OPENING &&
            (type == MESSAGE_TYPE_ACCEPTED || type == MESSAGE_TYPE_REFUSED)) {
            file->ConnectionState = type;
            KeSetEvent(&file->ReplyEvent, IO_NO_INCREMENT, FALSE);
        }
        if (connectionId != MESSAGE_CONNECTION_BROADCAST && !match) {
            continue;
        }
        if (file->Inbox.Count == KRM_INBOX_SLOTS) {
            DeliverPending(file);
        }
        if (!InboxPush(&file->Inbox, message)) {
            delivered = FALSE;
        }
    }
    return delivered;
}

// One wake-up of the message thread: route and release what the device holds, then hand the
// inboxes to the held waits.
static VOID ServiceMailbox(PDEVICE_CONTEXT context)
{
    MESSAGE_RECORD message;
    ULONG tag;
    BOOLEAN released = FALSE;
    LARGE_INTEGER now;

    while (ReceiveFromDevice(context, &message, &tag)) {
        BOOLEAN delivered;

        WdfSpinLockAcquire(context->Lock);
        delivered = RouteMessage(context, &message);
        WdfSpinLockRelease(context->Lock);
        if (!delivered) {
            // It is read again at the next wake-up, once the full inbox has room.
            break;
        }
        ReleaseMessage(context, tag);
        released = TRUE;
    }

    WdfSpinLockAcquire(context->Lock);
    for (ULONG i = 0; i < WdfCollectionGetCount(context->Files); i++) {
        PFILE_CONTEXT file = FileGetContext(WdfCollectionGetItem(context->Files, i));
        if (file->Inbox.Count != 0) {
            DeliverPending(file);
        }
    }
    if (released) {
        KeQuerySystemTime(&now);
        context->LastActivity = now.QuadPart;
    }
    WdfSpinLockRelease(context->Lock);
}

VOID MessageThreadStart(PVOID StartContext)
{
    PDEVICE_CONTEXT context = static_cast<PDEVICE_CONTEXT>(StartContext);
    PVOID events[2] = {&context->StopEvent, &context->WorkEvent};
    NTSTATUS status;

    for (;;) {
        status = KeWaitForMultipleObjects(ARRAYSIZE(events), events, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                          nullptr);
        if (status == STATUS_WAIT_0 || DeviceRemoved(context)) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_MESSAGES, "message thread ends (wait %#x, removed %u)", status,
                        DeviceRemoved(context));
            UpdatePollingMode(context);
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
        if (status != STATUS_WAIT_1) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_MESSAGES, "message thread wait returned %#x", status);
            continue;
        }
        KeClearEvent(&context->WorkEvent);
        ServiceMailbox(context);
        UpdatePollingMode(context);
    }
}

VOID EvtPollTimer(WDFTIMER Timer)
{
    PDEVICE_CONTEXT context = DeviceGetContext(WdfTimerGetParentObject(Timer));

    KeSetEvent(&context->WorkEvent, IO_NO_INCREMENT, FALSE);
}

// Called under Lock.
static VOID GoFast(PDEVICE_CONTEXT context)
{
    WdfTimerStop(context->SlowPollTimer, FALSE);
    WdfTimerStart(context->FastPollTimer, KRM_POLL_START_NOW);
}

// Polls fast from the first open handle and while messages flowed in the last second, slowly
// after that, and not at all without handles or after a surprise removal.
static VOID UpdatePollingMode(PDEVICE_CONTEXT context)
{
    ULONG files;
    LONGLONG elapsed;
    LARGE_INTEGER now;

    WdfSpinLockAcquire(context->Lock);
    files = WdfCollectionGetCount(context->Files);
    KeQuerySystemTime(&now);
    elapsed = now.QuadPart - context->LastActivity;
    if (context->PollMode == KRM_POLL_IDLE) {
        if (files > 0) {
            GoFast(context);
            context->PollMode = KRM_POLL_FAST;
        }
    } else if (files == 0 || DeviceRemoved(context)) {
        WdfTimerStop(context->FastPollTimer, FALSE);
        WdfTimerStop(context->SlowPollTimer, FALSE);
        context->PollMode = KRM_POLL_IDLE;
    } else if (context->PollMode == KRM_POLL_SLOW && elapsed < KRM_FAST_AFTER_ACTIVITY) {
        GoFast(context);
        context->PollMode = KRM_POLL_FAST;
    } else if (context->PollMode == KRM_POLL_FAST && elapsed >= KRM_SLOW_AFTER_SILENCE) {
        WdfTimerStop(context->FastPollTimer, FALSE);
        WdfTimerStart(context->SlowPollTimer, KRM_POLL_START_NOW);
        context->PollMode = KRM_POLL_SLOW;
    }
    WdfSpinLockRelease(context->Lock);
}

// A read or send is traffic: poll fast again. The next UpdatePollingMode records the mode.
static VOID Kick(PDEVICE_CONTEXT context)
{
    LARGE_INTEGER now;

    WdfSpinLockAcquire(context->Lock);
    if (context->PollMode != KRM_POLL_FAST) {
        GoFast(context);
        KeQuerySystemTime(&now);
        context->LastActivity = now.QuadPart;
    }
    WdfSpinLockRelease(context->Lock);
}

NTSTATUS StartThread(PDEVICE_CONTEXT context)
{
    NTSTATUS status;
    HANDLE handle;

    KeClearEvent(&context->StopEvent);
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, MessageThreadStart, context);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MESSAGES, "PsCreateSystemThread failed %#x", status);
        return status;
    }
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       reinterpret_cast<PVOID *>(&context->MessageThread), nullptr);
    if (!NT_SUCCESS(status)) {
        // Without a reference the thread cannot be waited for; it is told to end at once.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MESSAGES, "ObReferenceObjectByHandle failed %#x", status);
        KeSetEvent(&context->StopEvent, IO_NO_INCREMENT, FALSE);
        context->MessageThread = nullptr;
    }
    ZwClose(handle);
    return status;
}

VOID StopThread(PDEVICE_CONTEXT context)
{
    KeSetEvent(&context->StopEvent, IO_NO_INCREMENT, FALSE);
    if (context->MessageThread != nullptr) {
        KeWaitForSingleObject(context->MessageThread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(context->MessageThread);
        context->MessageThread = nullptr;
    }
}

NTSTATUS CreateChannel(PDEVICE_CONTEXT context)
{
    NTSTATUS status;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_TIMER_CONFIG timerConfig;
    LARGE_INTEGER now;

    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = context->Device;

    status = WdfSpinLockCreate(&attributes, &context->Lock);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MESSAGES, "WdfSpinLockCreate failed %#x", status);
        return status;
    }
    status = WdfCollectionCreate(&attributes, &context->Files);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MESSAGES, "WdfCollectionCreate failed %#x", status);
        return status;
    }
    status = WdfWaitLockCreate(&attributes, &context->SendLock);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MESSAGES, "WdfWaitLockCreate failed %#x", status);
        return status;
    }
    KeInitializeEvent(&context->StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&context->WorkEvent, NotificationEvent, FALSE);

    WDF_TIMER_CONFIG_INIT_PERIODIC(&timerConfig, EvtPollTimer, KRM_SLOW_POLL_PERIOD_MS);
    timerConfig.TolerableDelay = KRM_SLOW_POLL_TOLERANCE_MS;
    timerConfig.AutomaticSerialization = TRUE;
    status = WdfTimerCreate(&timerConfig, &attributes, &context->SlowPollTimer);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MESSAGES, "slow poll timer creation failed %#x", status);
        return status;
    }
    WDF_TIMER_CONFIG_INIT_PERIODIC(&timerConfig, EvtPollTimer, KRM_FAST_POLL_PERIOD_MS);
    timerConfig.UseHighResolutionTimer = WdfTrue;
    timerConfig.TolerableDelay = 0;
    timerConfig.AutomaticSerialization = TRUE;
    status = WdfTimerCreate(&timerConfig, &attributes, &context->FastPollTimer);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MESSAGES, "fast poll timer creation failed %#x", status);
        return status;
    }

    context->PollMode = KRM_POLL_IDLE;
    KeQuerySystemTime(&now);
    context->LastActivity = now.QuadPart;
    context->LastConnectionId = 0;
    return StartThread(context);
}

NTSTATUS FileSetUp(WDFDEVICE device, WDFFILEOBJECT fileObject)
{
    NTSTATUS status;
    WDF_IO_QUEUE_CONFIG queueConfig;
    PDEVICE_CONTEXT context = DeviceGetContext(device);
    PFILE_CONTEXT file = FileGetContext(fileObject);

    file->ReceiveMessages = FALSE;
    file->ConnectionId = 0;
    KeInitializeEvent(&file->ReplyEvent, NotificationEvent, FALSE);
    file->ConnectionState = KRM_CONNECTION_IDLE;
    InboxReset(&file->Inbox);

    WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, WdfIoQueueDispatchManual);
    queueConfig.PowerManaged = WdfTrue;
    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &file->PendingWaits);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MESSAGES, "wait queue creation failed %#x", status);
        return status;
    }

    WdfSpinLockAcquire(context->Lock);
    status = WdfCollectionAdd(context->Files, fileObject);
    WdfSpinLockRelease(context->Lock);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MESSAGES, "WdfCollectionAdd failed %#x", status);
        return status;
    }
    UpdatePollingMode(context);
    return STATUS_SUCCESS;
}

VOID FileTearDown(WDFFILEOBJECT fileObject)
{
    PDEVICE_CONTEXT context = DeviceGetContext(WdfFileObjectGetDevice(fileObject));
    PFILE_CONTEXT file = FileGetContext(fileObject);
    USHORT connectionId = 0;
    MESSAGE_RECORD close;

    WdfSpinLockAcquire(context->Lock);
    if (file->ConnectionState == KRM_CONNECTION_OPEN) {
        connectionId = file->ConnectionId;
    }
    if (file->PendingWaits != nullptr) {
        // Held waits are cancelled with their queue.
        WdfObjectDelete(file->PendingWaits);
        file->PendingWaits = nullptr;
    }
    WdfCollectionRemove(context->Files, fileObject);
    WdfSpinLockRelease(context->Lock);

    if (connectionId != 0) {
        BuildDriverMessage(&close, connectionId, MESSAGE_TYPE_CLOSE);
        if (SendToDevice(context, &close) == 0) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_MESSAGES, "close of connection %u not sent", connectionId);
        }
    }
    UpdatePollingMode(context);
}

static PFILE_CONTEXT RequestFile(WDFREQUEST request)
{
    return FileGetContext(WdfRequestGetFileObject(request));
}

ULONG_PTR SetMessageReceive(PDEVICE_CONTEXT context, WDFREQUEST request)
{
    PFILE_CONTEXT file = RequestFile(request);
    PRECEIVE_FLAG_RECORD flag;

    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, sizeof(RECEIVE_FLAG_RECORD), reinterpret_cast<PVOID *>(&flag),
                                                  nullptr))) {
        return 0;
    }
    WdfSpinLockAcquire(context->Lock);
    file->ReceiveMessages = flag->enable != 0;
    WdfSpinLockRelease(context->Lock);
    return 0;
}

// The outcome goes to the trace; the client learns it from the information and the id.
ULONG_PTR OpenConnection(PDEVICE_CONTEXT context, WDFREQUEST request)
{
    NTSTATUS result;
    PFILE_CONTEXT file = RequestFile(request);
    PUSHORT output;
    USHORT connectionId;
    ULONG state;
    MESSAGE_RECORD open;
    LARGE_INTEGER timeout;

    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, sizeof(USHORT), reinterpret_cast<PVOID *>(&output),
                                                   nullptr))) {
        return 0;
    }
    *output = 0;

    WdfSpinLockAcquire(context->Lock);
    connectionId = file->ConnectionId;
    if (connectionId == 0) {
        connectionId = NextConnectionId(context->LastConnectionId);
        context->LastConnectionId = connectionId;
        file->ConnectionId = connectionId;
        file->ConnectionState = KRM_CONNECTION_OPENING;
        InboxReset(&file->Inbox);
        // Cleared before the open goes out, so that a reply arriving at once is not lost.
        KeClearEvent(&file->ReplyEvent);
        result = STATUS_SUCCESS;
    } else {
        result = STATUS_CONNECTION_ACTIVE;
    }
    WdfSpinLockRelease(context->Lock);

    if (NT_SUCCESS(result)) {
        BuildDriverMessage(&open, connectionId, MESSAGE_TYPE_OPEN);
        if (SendToDevice(context, &open) == 0) {
            result = STATUS_NO_MORE_ENTRIES;
        }
    }
    if (result == STATUS_SUCCESS) {
        timeout.QuadPart = KRM_OPEN_REPLY_TIMEOUT;
        if (KeWaitForSingleObject(&file->ReplyEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            result = STATUS_CONNECTION_ABORTED;
        }
    }
    if (result == STATUS_SUCCESS) {
        WdfSpinLockAcquire(context->Lock);
        state = file->ConnectionState;
        if (state == KRM_CONNECTION_OPEN) {
            *output = file->ConnectionId;
        } else {
            file->ConnectionId = 0;
            result = STATUS_CONNECTION_REFUSED;
        }
        WdfSpinLockRelease(context->Lock);
    }

    TraceEvents(NT_SUCCESS(result) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING, TRACE_MESSAGES,
                "open of connection %u: %#x", connectionId, result);
    return NT_SUCCESS(result) ? 1 : 0;
}

ULONG_PTR CloseConnection(PDEVICE_CONTEXT context, WDFREQUEST request)
{
    PFILE_CONTEXT file = RequestFile(request);
    USHORT connectionId;
    MESSAGE_RECORD close;

    WdfSpinLockAcquire(context->Lock);
    connectionId = file->ConnectionId;
    WdfSpinLockRelease(context->Lock);
    if (connectionId == 0) {
        return 0;
    }

    BuildDriverMessage(&close, connectionId, MESSAGE_TYPE_CLOSE);
    if (SendToDevice(context, &close) == 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_MESSAGES, "close of connection %u not sent", connectionId);
        return 0;
    }
    WdfSpinLockAcquire(context->Lock);
    file->ConnectionId = 0;
    file->ConnectionState = KRM_CONNECTION_IDLE;
    WdfSpinLockRelease(context->Lock);
    return 1;
}

// A record whose dwordCount lies outside 4..512 is refused: nothing is read past the record
// and nothing is written past the window.
ULONG_PTR SendMessage(PDEVICE_CONTEXT context, WDFREQUEST request)
{
    PFILE_CONTEXT file = RequestFile(request);
    PMESSAGE_RECORD record;
    ULONG written;

    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, sizeof(MESSAGE_RECORD), reinterpret_cast<PVOID *>(&record),
                                                  nullptr))) {
        return 0;
    }
    if (record->dwordCount < MESSAGE_MIN_DWORDS || record->dwordCount > MESSAGE_MAX_DWORDS) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_MESSAGES, "message of %u words refused", record->dwordCount);
        return 0;
    }
    if (MESSAGE_CONNECTION_ID(record->message.header.word0) != MESSAGE_CONNECTION_BROADCAST) {
        WdfSpinLockAcquire(context->Lock);
        record->message.header.word0 = (record->message.header.word0 & 0xFFFF0000) | file->ConnectionId;
        WdfSpinLockRelease(context->Lock);
    }
    SetChecksum(record);
    written = SendToDevice(context, record);
    if (written == 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_MESSAGES, "message of %u words not sent", record->dwordCount);
    }
    Kick(context);
    return written;
}

ULONG_PTR ReadMessages(PDEVICE_CONTEXT context, WDFREQUEST request)
{
    PFILE_CONTEXT file = RequestFile(request);
    PMESSAGE_BATCH_RECORD batch;
    ULONG count = 0;

    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, sizeof(MESSAGE_BATCH_RECORD),
                                                   reinterpret_cast<PVOID *>(&batch), nullptr))) {
        return 0;
    }
    WdfSpinLockAcquire(context->Lock);
    batch->count = 0;
    while (count < MESSAGE_BATCH_CAPACITY && InboxPop(&file->Inbox, &batch->messages[count])) {
        count++;
        batch->count = count;
    }
    WdfSpinLockRelease(context->Lock);
    Kick(context);
    return 0;
}

// TRUE when the request is held; the message thread completes it.
BOOLEAN WaitMessages(WDFREQUEST request)
{
    NTSTATUS status = WdfRequestForwardToIoQueue(request, RequestFile(request)->PendingWaits);

    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_MESSAGES, "WdfRequestForwardToIoQueue failed %#x", status);
        return FALSE;
    }
    return TRUE;
}
