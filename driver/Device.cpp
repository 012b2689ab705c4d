// Plug and Play and power callbacks: what each transition of the device builds or removes.
#include "Driver.h"

NTSTATUS EvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw, WDFCMRESLIST ResourcesTranslated)
{
    NTSTATUS status;
    PDEVICE_CONTEXT context = DeviceGetContext(Device);

    UNREFERENCED_PARAMETER(ResourcesRaw);

    status = MapRegions(context, ResourcesTranslated);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ParseInformationText(context);
    status = AllocateBuffers(context, VEXLO_CHANNEL_BUFFER_SIZE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    SetFriendlyName(Device, context);

    // The message thread created at device add ends at hardware release; a device started
    // again after a stop gets a new one before any request is served.
    if (context->MessageThread == nullptr) {
        status = StartThread(context);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated)
{
    PDEVICE_CONTEXT context = DeviceGetContext(Device);

    UNREFERENCED_PARAMETER(ResourcesTranslated);

    StopThread(context);
    EndStreamWithHardware(context);
    ReleaseBankEvents(context);
    // A send still under way (a handle closing) finishes before the window goes away.
    WdfWaitLockAcquire(context->SendLock, nullptr);
    UnmapRegions(context);
    WdfWaitLockRelease(context->SendLock);
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    PDEVICE_CONTEXT context = DeviceGetContext(Device);

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "entering D0 from D%d", PreviousState - WdfPowerDeviceD0);
    WriteBooleanRelease(&context->Removed, FALSE);
    ProgramChannelTables(context);
    RestoreSettings(context);
    WritePowerUpRegisters(context);
    ResumeStreaming(context);
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    UNREFERENCED_PARAMETER(Device);

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "leaving D0 for D%d", TargetState - WdfPowerDeviceD0);
    if (TargetState == WdfPowerDeviceD3Final) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "final power-down");
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "the device is about to be removed");
    }
    return STATUS_SUCCESS;
}

VOID EvtDeviceSurpriseRemoval(WDFDEVICE Device)
{
    PDEVICE_CONTEXT context = DeviceGetContext(Device);

    TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "surprise removal");
    // The thread may end before it sees Removed; then the timers stop with the next update of
    // the polling mode, at the latest when the last handle closes.
    KeSetEvent(&context->StopEvent, IO_NO_INCREMENT, FALSE);
    WriteBooleanRelease(&context->Removed, TRUE);
}

VOID DeviceCleanup(WDFOBJECT Device)
{
    PDEVICE_CONTEXT context = DeviceGetContext(Device);

    FreeBuffers(context);
    if (context->BusInterface.InterfaceDereference != nullptr) {
        context->BusInterface.InterfaceDereference(context->BusInterface.Context);
        RtlZeroMemory(&context->BusInterface, sizeof(context->BusInterface));
    }
}
