// Driver entry and device add: the objects that live as long as the driver or the device.
#include "Driver.h"

#include <ntstrsafe.h>

// Reference strings come from this counter, never from a kernel address.
static LONG64 InstanceCounter = 0;

static NTSTATUS CreateDeviceInterface(WDFDEVICE device);

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    NTSTATUS status;
    WDF_DRIVER_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;

    WPP_INIT_TRACING(DriverObject, RegistryPath);

    WDF_DRIVER_CONFIG_INIT(&config, EvtDriverDeviceAdd);
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = DriverCleanup;

    status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "WdfDriverCreate failed %#x", status);
        WPP_CLEANUP(DriverObject);
        return status;
    }

    status = RegisterProvider();
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "event provider registration failed %#x", status);
        WPP_CLEANUP(DriverObject);
        return status;
    }
    return STATUS_SUCCESS;
}

VOID DriverCleanup(WDFOBJECT DriverObject)
{
    UnregisterProvider();
    WPP_CLEANUP(WdfDriverWdmGetDriverObject(static_cast<WDFDRIVER>(DriverObject)));
}

NTSTATUS EvtDriverDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    NTSTATUS status;
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPowerCallbacks;
    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_OBJECT_ATTRIBUTES fileAttributes;
    WDF_OBJECT_ATTRIBUTES deviceAttributes;
    WDF_DEVICE_PNP_CAPABILITIES pnpCapabilities;
    WDF_OBJECT_ATTRIBUTES lockAttributes;
    WDFDEVICE device;
    PDEVICE_CONTEXT context;

    UNREFERENCED_PARAMETER(Driver);

    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPowerCallbacks);
    pnpPowerCallbacks.EvtDeviceD0Entry = EvtDeviceD0Entry;
    pnpPowerCallbacks.EvtDeviceD0Exit = EvtDeviceD0Exit;
    pnpPowerCallbacks.EvtDevicePrepareHardware = EvtDevicePrepareHardware;
    pnpPowerCallbacks.EvtDeviceReleaseHardware = EvtDeviceReleaseHardware;
    pnpPowerCallbacks.EvtDeviceSurpriseRemoval = EvtDeviceSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpPowerCallbacks);

    WdfDeviceInitSetIoInCallerContextCallback(DeviceInit, EvtIoInCallerContext);

    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, EvtDeviceFileCreate, EvtFileClose, EvtFileCleanup);
    fileConfig.AutoForwardCleanupClose = WdfFalse;
    fileConfig.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&fileAttributes, FILE_CONTEXT);
    fileAttributes.SynchronizationScope = WdfSynchronizationScopeNone;
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, &fileAttributes);

    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&deviceAttributes, DEVICE_CONTEXT);
    deviceAttributes.EvtCleanupCallback = DeviceCleanup;
    deviceAttributes.SynchronizationScope = WdfSynchronizationScopeNone;
    status = WdfDeviceCreate(&DeviceInit, &deviceAttributes, &device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "WdfDeviceCreate failed %#x", status);
        return status;
    }

    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCapabilities);
    pnpCapabilities.SurpriseRemovalOK = WdfTrue;
    WdfDeviceSetPnpCapabilities(device, &pnpCapabilities);

    context = DeviceGetContext(device);
    context->Device = device;
    context->MissedInterrupts = 0;
    context->IsrTimestamp = 0;
    context->DpcTimestamp = 0;
    context->LastBank = 0;
    WriteBooleanRelease(&context->Removed, FALSE);

    WDF_OBJECT_ATTRIBUTES_INIT(&lockAttributes);
    lockAttributes.ParentObject = device;
    status = WdfWaitLockCreate(&lockAttributes, &context->StreamLock);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "stream lock creation failed %#x", status);
        return status;
    }

    status = InterruptCreate(device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "WdfInterruptCreate failed %#x", status);
        return status;
    }

    status = WdfFdoQueryForInterface(device, &GUID_BUS_INTERFACE_STANDARD,
                                     reinterpret_cast<PINTERFACE>(&context->BusInterface),
                                     sizeof(BUS_INTERFACE_STANDARD), 1, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "bus interface query failed %#x", status);
        return status;
    }

    status = CheckConfigurationSpace(context);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "configuration space read came back short");
        return status;
    }

    status = CreateChannel(context);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "message channel creation failed %#x", status);
        return status;
    }

    status = CreateDeviceInterface(device);
    if (NT_SUCCESS(status)) {
        status = QueueInitialize(device);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "default queue creation failed %#x", status);
        }
    }
    if (!NT_SUCCESS(status)) {
        // The thread is not a framework object; it must end before the device goes away.
        StopThread(context);
        return status;
    }
    return STATUS_SUCCESS;
}

static NTSTATUS CreateDeviceInterface(WDFDEVICE device)
{
    NTSTATUS status;
    WCHAR reference[128];
    UNICODE_STRING referenceString;
    LONG64 instance = InterlockedIncrement64(&InstanceCounter);

    RtlZeroMemory(reference, sizeof(reference));
    status = RtlStringCbPrintfW(reference, sizeof(reference), u"%lld", static_cast<long long>(instance));
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DRIVER, "reference string formatting failed %#x", status);
    }
    referenceString.Buffer = reference;
    referenceString.Length = 0;
    while (referenceString.Length / sizeof(WCHAR) < ARRAYSIZE(reference) - 1 &&
           reference[referenceString.Length / sizeof(WCHAR)] != 0) {
        referenceString.Length += sizeof(WCHAR);
    }
    referenceString.MaximumLength = sizeof(reference);

    status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, &referenceString);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "WdfDeviceCreateDeviceInterface failed %#x", status);
    }
    return status;
}
