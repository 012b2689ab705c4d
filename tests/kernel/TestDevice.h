// A small framework driver for tests of the kernel pieces that need a device to hang on: it
// creates one device with a default queue whose device-control requests go to a hook the
// test sets, and counts the Plug and Play callbacks it receives.
#pragma once

#include <hardware/SimulatedDevice.h>
#include <kernel/Caller.h>
#include <kernel/DeviceNode.h>
#include <kernel/FileHandle.h>
#include <kernel/LoadedDriver.h>

#include <atomic>
#include <functional>
#include <memory>

// A buffered control code the test driver hands to the hook.
constexpr ULONG kTestCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct TestDeviceOptions {
    WDF_SYNCHRONIZATION_SCOPE scope = WdfSynchronizationScopeNone;
    WDF_IO_QUEUE_DISPATCH_TYPE dispatch = WdfIoQueueDispatchSequential;
};

class TestDevice {
public:
    using DeviceControl = std::function<void(WDFQUEUE queue, WDFREQUEST request)>;

    // Loads the test driver, adds and starts the device.
    explicit TestDevice(TestDeviceOptions options = {});
    ~TestDevice();

    WDFDEVICE Device() const { return node->Device(); }
    std::unique_ptr<kernel::FileHandle> Open();
    // Sends kTestCode with a buffered output of `outputLength` bytes.
    kernel::IoResult Send(kernel::FileHandle &handle, void *output = nullptr, ULONG outputLength = 0);
    // Without a hook, requests complete with success at once.
    void OnDeviceControl(DeviceControl hook) { deviceControl = std::move(hook); }

    TestDeviceOptions options;
    DeviceControl deviceControl;
    std::atomic<int> prepared{0};
    std::atomic<int> released{0};
    std::atomic<int> d0Entries{0};
    std::atomic<int> d0Exits{0};
    hardware::SimulatedDevice bus;
    kernel::LocalProcessCaller caller;
    std::unique_ptr<kernel::LoadedDriver> driver;
    std::unique_ptr<kernel::DeviceNode> node;
};
