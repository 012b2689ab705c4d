// A driver loaded into this kernel: its entry point has run and its framework driver exists.
#pragma once

#include <wdf.h>

#include <memory>
#include <string>

namespace kernel {

class LoadedDriver {
public:
    // Runs DriverEntry with the registry path of the named service. On failure nothing stays loaded.
    static NTSTATUS Load(PDRIVER_INITIALIZE driverEntry, const std::u16string &serviceName,
                         std::unique_ptr<LoadedDriver> &driver);
    // Unloads: the framework driver object is deleted and its cleanup callback runs.
    ~LoadedDriver();
    LoadedDriver(const LoadedDriver &) = delete;
    LoadedDriver &operator=(const LoadedDriver &) = delete;

    WDFDRIVER Handle() const;
    PFN_WDF_DRIVER_DEVICE_ADD DeviceAdd() const;

private:
    LoadedDriver();

    std::unique_ptr<DRIVER_OBJECT> wdmDriver_;
};

} // namespace kernel
