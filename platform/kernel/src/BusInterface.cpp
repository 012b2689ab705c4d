// The PCI bus driver's standard interface: configuration-space reads and writes on the
// device below the function driver.
#include "BusInterface.h"

#include "BugCheck.h"
#include "Device.h"

namespace kernel {

namespace {

void InterfaceReference(PVOID context)
{
    static_cast<BusInterfaceContext *>(context)->references.fetch_add(1);
}

void InterfaceDereference(PVOID context)
{
    if (static_cast<BusInterfaceContext *>(context)->references.fetch_sub(1) <= 0) {
        BugCheck("bus interface dereferenced more often than referenced");
    }
}

ULONG GetBusData(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length)
{
    if (dataType != PCI_WHICHSPACE_CONFIG) {
        return 0;
    }
    return static_cast<BusInterfaceContext *>(context)->bus->ReadConfigSpace(offset, buffer, length);
}

ULONG SetBusData(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length)
{
    if (dataType != PCI_WHICHSPACE_CONFIG) {
        return 0;
    }
    return static_cast<BusInterfaceContext *>(context)->bus->WriteConfigSpace(offset, buffer, length);
}

} // namespace

} // namespace kernel

using namespace kernel;

extern "C" NTSTATUS WdfFdoQueryForInterface(WDFDEVICE Fdo, const GUID *InterfaceType, PINTERFACE Interface, USHORT Size,
                                            USHORT Version, PVOID)
{
    FxDevice *device = FxObject::FromHandle<FxDevice>(Fdo, FxType::Device);
    if (InterfaceType == nullptr || Interface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsEqualGUID(*InterfaceType, GUID_BUS_INTERFACE_STANDARD) || device->Bus() == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (Size < sizeof(BUS_INTERFACE_STANDARD) || Version != 1) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(Interface);
    RtlZeroMemory(bus, sizeof(*bus));
    bus->Size = sizeof(BUS_INTERFACE_STANDARD);
    bus->Version = 1;
    bus->Context = &device->BusInterface();
    bus->InterfaceReference = InterfaceReference;
    bus->InterfaceDereference = InterfaceDereference;
    bus->GetBusData = GetBusData;
    bus->SetBusData = SetBusData;
    // The interface comes back referenced; the driver dereferences it when done.
    bus->InterfaceReference(bus->Context);
    return STATUS_SUCCESS;
}
