#include "TestDriver.h"

#include <algorithm>

namespace {

DriverHooks hooks;

void EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t, ULONG IoControlCode)
{
    if (hooks.deviceControl) {
        hooks.deviceControl(Queue, Request, IoControlCode);
    } else {
        WdfRequestComplete(Request, STATUS_SUCCESS);
    }
}

void EvtIoInCallerContext(WDFDEVICE Device, WDFREQUEST Request)
{
    hooks.inCallerContext(Device, Request);
}

void EvtDeviceFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject)
{
    if (hooks.fileCreate) {
        hooks.fileCreate(Device, Request, FileObject);
    } else {
        WdfRequestComplete(Request, STATUS_SUCCESS);
    }
}

void EvtFileCleanup(WDFFILEOBJECT FileObject)
{
    if (hooks.fileCleanup) {
        hooks.fileCleanup(FileObject);
    }
}

void EvtFileClose(WDFFILEOBJECT FileObject)
{
    if (hooks.fileClose) {
        hooks.fileClose(FileObject);
    }
}

void EvtFileObjectCleanup(WDFOBJECT Object)
{
    if (hooks.fileObjectCleanup) {
        hooks.fileObjectCleanup(Object);
    }
}

// The PnP and power callbacks all succeed after their hook, if any.
NTSTATUS RunDeviceHook(const std::function<void(WDFDEVICE)> &hook, WDFDEVICE device)
{
    if (hook) {
        hook(device);
    }
    return STATUS_SUCCESS;
}

NTSTATUS EvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE)
{
    return RunDeviceHook(hooks.d0Entry, Device);
}

NTSTATUS EvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE)
{
    return RunDeviceHook(hooks.d0Exit, Device);
}

NTSTATUS EvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST, WDFCMRESLIST)
{
    return RunDeviceHook(hooks.prepareHardware, Device);
}

NTSTATUS EvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST)
{
    return RunDeviceHook(hooks.releaseHardware, Device);
}

NTSTATUS EvtDriverDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPower);
    pnpPower.EvtDeviceD0Entry = EvtDeviceD0Entry;
    pnpPower.EvtDeviceD0Exit = EvtDeviceD0Exit;
    pnpPower.EvtDevicePrepareHardware = EvtDevicePrepareHardware;
    pnpPower.EvtDeviceReleaseHardware = EvtDeviceReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpPower);
    if (hooks.inCallerContext) {
        WdfDeviceInitSetIoInCallerContextCallback(DeviceInit, EvtIoInCallerContext);
    }

    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, EvtDeviceFileCreate, EvtFileClose, EvtFileCleanup);
    WDF_OBJECT_ATTRIBUTES fileAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&fileAttributes, FileContext);
    fileAttributes.EvtCleanupCallback = EvtFileObjectCleanup;
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, &fileAttributes);

    WDF_OBJECT_ATTRIBUTES deviceAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&deviceAttributes);
    deviceAttributes.SynchronizationScope = hooks.synchronizationScope;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &deviceAttributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG queueConfig;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, hooks.dispatch);
    queueConfig.PowerManaged = hooks.powerManaged;
    queueConfig.EvtIoDeviceControl = EvtIoDeviceControl;
    return WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
}

} // namespace

DriverHooks &TestDriverHooks()
{
    return hooks;
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDriverDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

ULONG_PTR CurrentProcessId()
{
    return reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId());
}

void Journal::Add(std::string entry)
{
    std::lock_guard lock(lock_);
    entries_.push_back(std::move(entry));
    added_.notify_all();
}

void Journal::Await(const std::string &entry)
{
    std::unique_lock lock(lock_);
    auto seen = [&] { return std::find(entries_.begin(), entries_.end(), entry) != entries_.end(); };
    if (!added_.wait_for(lock, kHangTimeout, seen)) {
        ADD_FAILURE() << "never saw \"" << entry << "\"";
        std::abort();
    }
}

bool Journal::Contains(const std::string &entry) const
{
    std::lock_guard lock(lock_);
    return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
}

ptrdiff_t Journal::IndexOf(const std::string &entry) const
{
    std::lock_guard lock(lock_);
    auto at = std::find(entries_.begin(), entries_.end(), entry);
    EXPECT_NE(at, entries_.end()) << "never saw \"" << entry << "\"";
    return at - entries_.begin();
}

size_t Journal::Count(const std::string &entry) const
{
    std::lock_guard lock(lock_);
    return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), entry));
}

std::vector<std::string> Journal::Entries() const
{
    std::lock_guard lock(lock_);
    return entries_;
}

DriverTest::DriverTest() : hooks(TestDriverHooks())
{
    hooks = {};
}

void DriverTest::TearDown()
{
    // Devices go before the driver, and the hooks only once no kernel thread can call them.
    node.reset();
    driver.reset();
    hooks = {};
}

void DriverTest::Load()
{
    ASSERT_EQ(kernel::LoadedDriver::Load(TestDriverEntry, u"KernelTestDriver", driver), STATUS_SUCCESS);
}

void DriverTest::LoadAndStart()
{
    ASSERT_NO_FATAL_FAILURE(Load());
    node = Plug(bus);
    ASSERT_EQ(node->Start(), STATUS_SUCCESS);
}

std::unique_ptr<kernel::DeviceNode> DriverTest::Plug(FakeBusDevice &device)
{
    auto plugged = std::make_unique<kernel::DeviceNode>(*driver, device);
    EXPECT_EQ(plugged->Add(), STATUS_SUCCESS);
    return plugged;
}

std::unique_ptr<kernel::FileHandle> DriverTest::Open(kernel::Caller &caller, ACCESS_MASK access)
{
    std::unique_ptr<kernel::FileHandle> file;
    EXPECT_EQ(kernel::FileHandle::Open(*node, caller, access, file), STATUS_SUCCESS);
    return file;
}

kernel::IoResult DriverTest::Send(kernel::FileHandle &file, ULONG code, const void *input, ULONG inputLength,
                                  void *output, ULONG outputLength)
{
    return file.DeviceIoControl(local, code, input, inputLength, output, outputLength);
}
