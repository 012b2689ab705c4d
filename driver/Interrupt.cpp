// The streaming path: the interrupt service routine, the DPC that follows the bank counter,
// starting and stopping the stream, the bank events the DPC sets, and the statistics clients read.
#include "Driver.h"

NTSTATUS InterruptCreate(WDFDEVICE device)
{
    WDF_INTERRUPT_CONFIG config;

    WDF_INTERRUPT_CONFIG_INIT(&config, EvtInterruptIsr, EvtInterruptDpc);
    config.AutomaticSerialization = FALSE;
    return WdfInterruptCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
}

BOOLEAN EvtInterruptIsr(WDFINTERRUPT Interrupt, ULONG MessageID)
{
    PDEVICE_CONTEXT context = DeviceGetContext(WdfInterruptGetDevice(Interrupt));

    UNREFERENCED_PARAMETER(MessageID);

    WriteNoFence64(&context->IsrTimestamp, KeQueryPerformanceCounter(nullptr).QuadPart);
    WdfInterruptQueueDpcForIsr(Interrupt);
    return TRUE;
}

VOID EvtInterruptDpc(WDFINTERRUPT Interrupt, WDFOBJECT AssociatedObject)
{
    PDEVICE_CONTEXT context = DeviceGetContext(AssociatedObject);
    LARGE_INTEGER frequency;
    LONGLONG now = KeQueryPerformanceCounter(&frequency).QuadPart;
    BOOLEAN tracing = EventTracingEnabled();
    UCHAR bank;
    UCHAR last;
    ULONG missed;
    PKEVENT event;

    UNREFERENCED_PARAMETER(Interrupt);

    // The statistics are read by requests while the ISR and the DPC write them: each field is
    // one untorn access (the ISR and the DPC are their only writers, besides a stream start).
    WriteNoFence64(&context->DpcTimestamp, now);
    if (tracing) {
        WriteLatencyEvent(
            static_cast<ULONGLONG>((now - ReadNoFence64(&context->IsrTimestamp)) * 1000000 / frequency.QuadPart));
    }
    bank = ReadBankCounter(context);
    last = ReadUCharNoFence(&context->LastBank);
    if (tracing) {
        WriteBankEvent(bank);
    }
    if (static_cast<UCHAR>(last + 1) != bank) {
        if (tracing) {
            WriteMissedEvent(static_cast<UCHAR>(bank - last - 1));
        }
        missed = ReadULongNoFence(&context->MissedInterrupts) + 1;
        WriteULongNoFence(&context->MissedInterrupts, missed);
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_INTERRUPT, "bank %u after %u: %u missed so far", bank, last, missed);
    }
    WriteUCharNoFence(&context->LastBank, bank);

    // The DPC's own reference keeps the event alive once the lock is released, so a registration
    // that swaps it out meanwhile cannot free it, and the wake-up happens with no lock held.
    WdfSpinLockAcquire(context->Lock);
    event = (bank & 1) == 0 ? context->EvenBankEvent : context->OddBankEvent;
    if (event != nullptr) {
        ObReferenceObject(event);
    }
    WdfSpinLockRelease(context->Lock);
    if (event != nullptr) {
        KeSetEvent(event, IO_SOUND_INCREMENT, FALSE);
        ObDereferenceObject(event);
    }
}

// Puts `event` (or nothing) into the slot and drops what was there, after the lock is released:
// once out of the slot the old event can no longer be reached by the DPC.
static VOID SwapBankEvent(PDEVICE_CONTEXT context, PKEVENT *slot, PKEVENT event)
{
    PKEVENT previous;

    WdfSpinLockAcquire(context->Lock);
    previous = *slot;
    *slot = event;
    WdfSpinLockRelease(context->Lock);
    if (previous != nullptr) {
        ObDereferenceObject(previous);
    }
}

VOID ReleaseBankEvents(PDEVICE_CONTEXT context)
{
    SwapBankEvent(context, &context->EvenBankEvent, nullptr);
    SwapBankEvent(context, &context->OddBankEvent, nullptr);
}

static NTSTATUS RegisterBankEvent(PDEVICE_CONTEXT context, ULONG64 handle, PKEVENT *slot)
{
    NTSTATUS status;
    PVOID object;

    if (handle == 0) {
        return STATUS_SUCCESS;
    }
    status =
        ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle)),
                                  EVENT_MODIFY_STATE | SYNCHRONIZE, *ExEventObjectType, UserMode, &object, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INTERRUPT, "event handle %#llx not referenced %#x",
                    static_cast<unsigned long long>(handle), status);
        return status;
    }
    // A registration running beside this one may have filled the slot since it was cleared.
    SwapBankEvent(context, slot, static_cast<PKEVENT>(object));
    return STATUS_SUCCESS;
}

NTSTATUS SetBankEventsRequest(WDFREQUEST request, PDEVICE_CONTEXT context)
{
    NTSTATUS status;
    PVOID userRecord;
    WDFMEMORY memory;
    BANK_EVENTS_RECORD record;

    // The events registered before go whatever becomes of the new ones.
    ReleaseBankEvents(context);

    status = WdfRequestRetrieveUnsafeUserInputBuffer(request, sizeof(BANK_EVENTS_RECORD), &userRecord, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INTERRUPT, "bank events record not retrieved %#x", status);
        return status;
    }
    status = WdfRequestProbeAndLockUserBufferForRead(request, userRecord, sizeof(BANK_EVENTS_RECORD), &memory);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_INTERRUPT, "bank events record at %p not readable %#x", userRecord,
                    status);
        return status;
    }
    // One copy of the caller's record, which may lie at any address and may change meanwhile:
    // every decision below is made on what was captured here.
    RtlCopyMemory(&record, WdfMemoryGetBuffer(memory, nullptr), sizeof(record));

    status = RegisterBankEvent(context, record.evenBankEvent, &context->EvenBankEvent);
    if (NT_SUCCESS(status)) {
        status = RegisterBankEvent(context, record.oddBankEvent, &context->OddBankEvent);
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INTERRUPT, "bank events registered: %#x", status);
    return status;
}

// Called with StreamLock held.
static VOID SetStreamEnable(PDEVICE_CONTEXT context, BOOLEAN enable)
{
    KRM_CONFIG_BLOCK block;

    if (DeviceRemoved(context)) {
        return;
    }
    ReadConfigBlock(context, &block);
    SetConfigFlag(&block, ConfigStreamEnable, enable);
    WriteConfigBlock(context, &block);
}

// The owner and the stream-enable bit change together under StreamLock: a handle's cleanup runs
// in its own process's thread beside the queue's start from another handle, and without the lock
// both could drop the same owner's reference, or the cleanup's disable could land after the new
// owner's enable. References are dropped after the lock, the last one runs the object's cleanup.
VOID StartStreaming(PDEVICE_CONTEXT context, WDFFILEOBJECT fileObject)
{
    WDFFILEOBJECT previous;

    WdfObjectReference(fileObject);
    WdfWaitLockAcquire(context->StreamLock, nullptr);
    previous = context->StreamOwner;
    context->StreamOwner = fileObject;
    WriteULongNoFence(&context->MissedInterrupts, 0);
    if (!DeviceRemoved(context)) {
        WriteUCharNoFence(&context->LastBank, ReadBankCounter(context));
    }
    SetStreamEnable(context, TRUE);
    WdfWaitLockRelease(context->StreamLock);
    if (previous != nullptr) {
        WdfObjectDereference(previous);
    }
}

VOID StopStreaming(PDEVICE_CONTEXT context)
{
    WDFFILEOBJECT previous;

    WdfWaitLockAcquire(context->StreamLock, nullptr);
    previous = context->StreamOwner;
    context->StreamOwner = nullptr;
    SetStreamEnable(context, FALSE);
    WdfWaitLockRelease(context->StreamLock);
    if (previous != nullptr) {
        WdfObjectDereference(previous);
    }
}

// Called at every power-up once the settings are restored, which clears the stream bits: a stream
// whose owner is still there runs on, as the device ran before it went down. The banks lost while
// it was down count as one miss, as a jump of the counter does.
VOID ResumeStreaming(PDEVICE_CONTEXT context)
{
    WdfWaitLockAcquire(context->StreamLock, nullptr);
    if (context->StreamOwner != nullptr && !DeviceRemoved(context)) {
        WriteULongNoFence(&context->MissedInterrupts, ReadULongNoFence(&context->MissedInterrupts) + 1);
        WriteUCharNoFence(&context->LastBank, ReadBankCounter(context));
        SetStreamEnable(context, TRUE);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_INTERRUPT, "stream resumed at power-up");
    }
    WdfWaitLockRelease(context->StreamLock);
}

// Called at hardware release: the stream ends with the hardware that ran it (its bank events are
// released too), so that the statistics no longer report it. The device is out of D0 and is not
// touched.
VOID EndStreamWithHardware(PDEVICE_CONTEXT context)
{
    WDFFILEOBJECT previous;

    WdfWaitLockAcquire(context->StreamLock, nullptr);
    previous = context->StreamOwner;
    context->StreamOwner = nullptr;
    WdfWaitLockRelease(context->StreamLock);
    if (previous != nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_INTERRUPT, "the stream ended with the hardware release");
        WdfObjectDereference(previous);
    }
}

VOID OwnerCleanup(PDEVICE_CONTEXT context, WDFFILEOBJECT fileObject)
{
    BOOLEAN owner;

    WdfWaitLockAcquire(context->StreamLock, nullptr);
    owner = context->StreamOwner == fileObject;
    if (owner) {
        SetStreamEnable(context, FALSE);
        context->StreamOwner = nullptr;
    }
    WdfWaitLockRelease(context->StreamLock);
    if (owner) {
        WdfObjectDereference(fileObject);
    }
}

NTSTATUS CopyInterruptStatistics(WDFREQUEST request, PDEVICE_CONTEXT context, ULONG_PTR *information)
{
    NTSTATUS status;
    PINTERRUPT_STATISTICS_RECORD record;
    size_t length;

    status = WdfRequestRetrieveOutputBuffer(request, sizeof(INTERRUPT_STATISTICS_RECORD),
                                            reinterpret_cast<PVOID *>(&record), &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WdfWaitLockAcquire(context->StreamLock, nullptr);
    record->streaming = context->StreamOwner != nullptr ? 1 : 0;
    WdfWaitLockRelease(context->StreamLock);
    record->isrTimestamp = ReadNoFence64(&context->IsrTimestamp);
    record->dpcTimestamp = ReadNoFence64(&context->DpcTimestamp);
    record->missedInterrupts = ReadULongNoFence(&context->MissedInterrupts);
    *information = length;
    return STATUS_SUCCESS;
}

NTSTATUS CopyCurrentBank(WDFREQUEST request, PDEVICE_CONTEXT context, ULONG_PTR *information)
{
    NTSTATUS status;
    PUCHAR bank;
    size_t length;

    status = WdfRequestRetrieveOutputBuffer(request, sizeof(UCHAR), reinterpret_cast<PVOID *>(&bank), &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *bank = ReadUCharNoFence(&context->LastBank);
    *information = length;
    return STATUS_SUCCESS;
}
