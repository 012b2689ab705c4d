// The streaming path: the interrupt service routine, the DPC that follows the bank counter,
// starting and stopping the stream, and the statistics clients read.
#include "Driver.h"

static UCHAR ReadBankCounter(PDEVICE_CONTEXT context)
{
    return READ_REGISTER_UCHAR(static_cast<volatile UCHAR *>(context->Regions[KRM_REGION_PIO].Mapped) +
                               KRM_PIOBANK_ADDR);
}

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

    context->IsrTimestamp = KeQueryPerformanceCounter(nullptr).QuadPart;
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

    UNREFERENCED_PARAMETER(Interrupt);

    context->DpcTimestamp = now;
    if (tracing) {
        WriteLatencyEvent(static_cast<ULONGLONG>((now - context->IsrTimestamp) * 1000000 / frequency.QuadPart));
    }
    bank = ReadBankCounter(context);
    last = context->LastBank;
    if (tracing) {
        WriteBankEvent(bank);
    }
    if (static_cast<UCHAR>(last + 1) != bank) {
        if (tracing) {
            WriteMissedEvent(static_cast<UCHAR>(bank - last - 1));
        }
        context->MissedInterrupts++;
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_INTERRUPT, "bank %u after %u: %u missed so far", bank, last,
                    context->MissedInterrupts);
    }
    context->LastBank = bank;
}

static VOID SetStreamEnable(PDEVICE_CONTEXT context, BOOLEAN enable)
{
    ULONG block[KRM_CFG_WORDS];

    if (context->Removed) {
        return;
    }
    ReadConfigBlock(context, block);
    if (enable) {
        block[KRM_WORD_CONTROL] |= KRM_CFG_CONTROL_STREAM_ENABLE;
    } else {
        block[KRM_WORD_CONTROL] &= ~static_cast<ULONG>(KRM_CFG_CONTROL_STREAM_ENABLE);
    }
    WriteConfigBlock(context, block);
}

static VOID DropStreamOwner(PDEVICE_CONTEXT context)
{
    if (context->StreamOwner != nullptr) {
        WdfObjectDereference(context->StreamOwner);
        context->StreamOwner = nullptr;
    }
}

VOID StartStreaming(PDEVICE_CONTEXT context, WDFFILEOBJECT fileObject)
{
    DropStreamOwner(context);
    WdfObjectReference(fileObject);
    context->MissedInterrupts = 0;
    context->StreamOwner = fileObject;
    if (!context->Removed) {
        context->LastBank = ReadBankCounter(context);
    }
    SetStreamEnable(context, TRUE);
}

VOID StopStreaming(PDEVICE_CONTEXT context)
{
    DropStreamOwner(context);
    SetStreamEnable(context, FALSE);
}

VOID OwnerCleanup(PDEVICE_CONTEXT context, WDFFILEOBJECT fileObject)
{
    if (context->StreamOwner == fileObject) {
        SetStreamEnable(context, FALSE);
        DropStreamOwner(context);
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
    record->streaming = context->StreamOwner != nullptr ? 1 : 0;
    record->isrTimestamp = context->IsrTimestamp;
    record->dpcTimestamp = context->DpcTimestamp;
    record->missedInterrupts = context->MissedInterrupts;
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
    *bank = context->LastBank;
    *information = length;
    return STATUS_SUCCESS;
}
