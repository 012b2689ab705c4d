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
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated)
{
    UNREFERENCED_PARAMETER(ResourcesTranslated);

    UnmapRegions(DeviceGetContext(Device));
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    PDEVICE_CONTEXT context = DeviceGetContext(Device);

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "entering D0 from D%d", PreviousState - WdfPowerDeviceD0);
    context->Removed = FALSE;
    ProgramChannelTables(context);
    RestoreSettings(context);
    WritePowerUpRegisters(context);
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
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "surprise removal");
    DeviceGetContext(Device)->Removed = TRUE;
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
