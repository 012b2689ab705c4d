#include "TestDevice.h"

#include <gtest/gtest.h>

namespace {

// The callbacks find the device under test here; one test device exists at a time.
TestDevice *current = nullptr;

EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtTestDeviceControl;
EVT_WDF_DEVICE_PREPARE_HARDWARE EvtTestPrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE EvtTestReleaseHardware;
EVT_WDF_DEVICE_D0_ENTRY EvtTestD0Entry;
EVT_WDF_DEVICE_D0_EXIT EvtTestD0Exit;

VOID EvtTestDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t, ULONG)
{
    if (current->deviceControl) {
        current->deviceControl(Queue, Request);
    } else {
        WdfRequestComplete(Request, STATUS_SUCCESS);
    }
}

NTSTATUS EvtTestPrepareHardware(WDFDEVICE, WDFCMRESLIST, WDFCMRESLIST)
{
    ++current->prepared;
    return STATUS_SUCCESS;
}

NTSTATUS EvtTestReleaseHardware(WDFDEVICE, WDFCMRESLIST)
{
    ++current->released;
    return STATUS_SUCCESS;
}

NTSTATUS EvtTestD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE)
{
    ++current->d0Entries;
    return STATUS_SUCCESS;
}

NTSTATUS EvtTestD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE)
{
    ++current->d0Exits;
    return STATUS_SUCCESS;
}

NTSTATUS EvtTestDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = EvtTestPrepareHardware;
    pnp.EvtDeviceReleaseHardware = EvtTestReleaseHardware;
    pnp.EvtDeviceD0Entry = EvtTestD0Entry;
    pnp.EvtDeviceD0Exit = EvtTestD0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.SynchronizationScope = current->options.scope;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, current->options.dispatch);
    queue.PowerManaged = WdfTrue;
    queue.EvtIoDeviceControl = EvtTestDeviceControl;
    return WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtTestDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

} // namespace

TestDevice::TestDevice(TestDeviceOptions testOptions) : options(testOptions)
{
    current = this;
    EXPECT_EQ(kernel::LoadedDriver::Load(TestDriverEntry, u"KernelTestDriver", driver), STATUS_SUCCESS);
    node = std::make_unique<kernel::DeviceNode>(*driver, bus);
    EXPECT_EQ(node->Add(), STATUS_SUCCESS);
    EXPECT_EQ(node->Start(), STATUS_SUCCESS);
}

TestDevice::~TestDevice()
{
    node.reset();
    driver.reset();
    current = nullptr;
}

std::unique_ptr<kernel::FileHandle> TestDevice::Open()
{
    std::unique_ptr<kernel::FileHandle> handle;
    EXPECT_EQ(kernel::FileHandle::Open(*node, caller, kernel::kFileReadData | kernel::kFileWriteData, handle),
              STATUS_SUCCESS);
    return handle;
}

kernel::IoResult TestDevice::Send(kernel::FileHandle &handle, void *output, ULONG outputLength)
{
    return handle.DeviceIoControl(caller, kTestCode, nullptr, 0, output, outputLength);
}
