// The framework driver object and the system's driver object it belongs to.
#pragma once

#include "Object.h"

#include <string>

namespace kernel {
class FxDriver;
}

struct _DRIVER_OBJECT {
    kernel::FxDriver *Framework = nullptr;
    std::u16string RegistryPathText;
    UNICODE_STRING RegistryPath{};
};

namespace kernel {

class FxDriver final : public FxObject {
public:
    FxDriver(PDRIVER_OBJECT wdmDriver, const WDF_DRIVER_CONFIG &config);

    PDRIVER_OBJECT WdmDriver() const { return wdmDriver_; }
    PFN_WDF_DRIVER_DEVICE_ADD DeviceAdd() const { return config_.EvtDriverDeviceAdd; }

private:
    ~FxDriver() override;

    PDRIVER_OBJECT wdmDriver_;
    WDF_DRIVER_CONFIG config_;
};

} // namespace kernel
