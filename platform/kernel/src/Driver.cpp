#include "Driver.h"

#include "Verifier.h"

#include <kernel/LoadedDriver.h>

namespace kernel {

namespace {

FxDriver *theDriver = nullptr;

} // namespace

FxDriver::FxDriver(PDRIVER_OBJECT wdmDriver, const WDF_DRIVER_CONFIG &config)
    : FxObject(FxType::Driver, nullptr), wdmDriver_(wdmDriver), config_(config)
{
}

FxDriver::~FxDriver()
{
    if (theDriver == this) {
        theDriver = nullptr;
    }
}

FxObject *ParentFromAttributes(const WDF_OBJECT_ATTRIBUTES *attributes)
{
    if (attributes != nullptr && attributes->ParentObject != nullptr) {
        return FxObject::FromHandle(attributes->ParentObject);
    }
    return theDriver;
}

LoadedDriver::LoadedDriver() : wdmDriver_(std::make_unique<DRIVER_OBJECT>())
{
}

NTSTATUS LoadedDriver::Load(PDRIVER_INITIALIZE driverEntry, const std::u16string &serviceName,
                            std::unique_ptr<LoadedDriver> &driver)
{
    std::unique_ptr<LoadedDriver> loaded(new LoadedDriver());
    DRIVER_OBJECT &wdm = *loaded->wdmDriver_;
    wdm.RegistryPathText = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + serviceName;
    wdm.RegistryPath.Buffer = wdm.RegistryPathText.data();
    wdm.RegistryPath.Length = static_cast<USHORT>(wdm.RegistryPathText.size() * sizeof(WCHAR));
    wdm.RegistryPath.MaximumLength = wdm.RegistryPath.Length;

    NTSTATUS status = driverEntry(&wdm, &wdm.RegistryPath);
    if (!NT_SUCCESS(status)) {
        if (wdm.Framework != nullptr) {
            wdm.Framework->Delete();
        }
        return status;
    }
    if (wdm.Framework == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    driver = std::move(loaded);
    return STATUS_SUCCESS;
}

LoadedDriver::~LoadedDriver()
{
    if (wdmDriver_->Framework != nullptr) {
        wdmDriver_->Framework->Delete();
        wdmDriver_->Framework = nullptr;
    }
    // The service name, from the last component of the registry path.
    const std::u16string &path = wdmDriver_->RegistryPathText;
    std::string name;
    for (char16_t unit : path.substr(path.find_last_of(u'\\') + 1)) {
        name += unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    verifier::CheckUnload(name.c_str());
}

WDFDRIVER LoadedDriver::Handle() const
{
    return static_cast<WDFDRIVER>(wdmDriver_->Framework->Handle());
}

PFN_WDF_DRIVER_DEVICE_ADD LoadedDriver::DeviceAdd() const
{
    return wdmDriver_->Framework->DeviceAdd();
}

} // namespace kernel

using namespace kernel;

extern "C" NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING,
                                    PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                                    WDFDRIVER *Driver)
{
    if (DriverObject == nullptr || DriverConfig == nullptr || DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (DriverObject->Framework != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto *driver = new FxDriver(DriverObject, *DriverConfig);
    driver->SetCreationSite(__builtin_return_address(0));
    NTSTATUS status = driver->ApplyAttributes(DriverAttributes);
    if (!NT_SUCCESS(status)) {
        driver->Dereference();
        return status;
    }
    DriverObject->Framework = driver;
    theDriver = driver;
    if (Driver != nullptr) {
        *Driver = static_cast<WDFDRIVER>(driver->Handle());
    }
    return STATUS_SUCCESS;
}

extern "C" PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver)
{
    return FxObject::FromHandle<FxDriver>(Driver, FxType::Driver)->WdmDriver();
}

extern "C" WDFDRIVER WdfGetDriver(void)
{
    return theDriver != nullptr ? static_cast<WDFDRIVER>(theDriver->Handle()) : nullptr;
}
