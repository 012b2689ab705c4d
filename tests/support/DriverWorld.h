// One world for driver tests: the driver and a simulated device in this process, with the
// kernel's PnP and I/O managers between them.
#pragma once

#include <hardware/SimulatedDevice.h>
#include <kernel/Caller.h>
#include <kernel/DeviceNode.h>
#include <kernel/FileHandle.h>
#include <kernel/LoadedDriver.h>

#include <registry/Store.h>

#include <filesystem>
#include <memory>

class DriverWorld {
public:
    explicit DriverWorld(hardware::DeviceDescription description = hardware::DefaultDeviceDescription());
    ~DriverWorld();

    // Loads the driver and adds the device; Start() then prepares it with the bus's resources.
    NTSTATUS Start();
    NTSTATUS Start(const kernel::ResourceList &translated);

    std::unique_ptr<kernel::FileHandle> Open();
    kernel::IoResult Ioctl(kernel::FileHandle &file, ULONG code, const void *input, ULONG inputLength, void *output,
                           ULONG outputLength);

    // A machine root of its own, with the registry the driver keeps its settings in.
    std::filesystem::path root;
    std::unique_ptr<registry::Store> registry;
    hardware::SimulatedDevice device;
    kernel::LocalProcessCaller caller;
    std::unique_ptr<kernel::LoadedDriver> driver;
    std::unique_ptr<kernel::DeviceNode> node;
};
