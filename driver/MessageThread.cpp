// The message thread and its polling: woken by a fast timer while traffic flows and a slow one
// when idle, it reads what the device holds, has it routed and releases it; and the channel's
// lock, events and timers, created at device add.
#include "Driver.h"

#define KRM_SLOW_POLL_PERIOD_MS 500
#define KRM_SLOW_POLL_TOLERANCE_MS 100
#define KRM_FAST_POLL_PERIOD_MS 2
#define KRM_POLL_START_NOW (-1LL)         // 100 ns, relative
#define KRM_FAST_AFTER_ACTIVITY 1000000LL // 100 ms
#define KRM_SLOW_AFTER_SILENCE 10010000LL // 1.001 s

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
        ReleaseMailboxMessage(context, tag);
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
VOID UpdatePollingMode(PDEVICE_CONTEXT context)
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
VOID Kick(PDEVICE_CONTEXT context)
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
