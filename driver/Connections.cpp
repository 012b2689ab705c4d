// Connections between handles and the device's controller, and the handles' inboxes: the
// per-handle set-up and tear-down, the message requests, and the routing of each device
// message into the inboxes it belongs to and on to the held wait requests.
#include "Driver.h"

#define KRM_OPEN_REPLY_TIMEOUT (-10000000LL) // 1 s, relative
#define KRM_CONNECTION_LAST 0xFFFE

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

// Completes the handle's oldest held wait with up to five messages; called under Lock.
// Returns the number of messages taken from the inbox.
ULONG DeliverPending(PFILE_CONTEXT file)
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
BOOLEAN RouteMessage(PDEVICE_CONTEXT context, const MESSAGE_RECORD *message)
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

    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, sizeof(RECEIVE_FLAG_RECORD),
                                                  reinterpret_cast<PVOID *>(&flag), nullptr))) {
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

    if (!NT_SUCCESS(
            WdfRequestRetrieveOutputBuffer(request, sizeof(USHORT), reinterpret_cast<PVOID *>(&output), nullptr))) {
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
