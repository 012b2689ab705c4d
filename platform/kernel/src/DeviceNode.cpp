#include <kernel/DeviceNode.h>

#include <algorithm>

#include "BugCheck.h"
#include "Device.h"
#include "Driver.h"
#include "Interrupt.h"
#include "ResourceList.h"

#include <kernel/Caller.h>

#include <cstring>
#include <memory>

namespace kernel {

DeviceNode::DeviceNode(LoadedDriver &driver, BusDevice &device)
    : driver_(driver), bus_(device), assigned_(PciBus::Root().Attach(device))
{
}

DeviceNode::~DeviceNode()
{
    if (device_ != nullptr) {
        Remove();
    }
    PciBus::Root().Detach(bus_);
}

WDFDEVICE DeviceNode::Device() const
{
    return device_ != nullptr ? static_cast<WDFDEVICE>(device_->Handle()) : nullptr;
}

std::vector<PublishedInterface> DeviceNode::Interfaces() const
{
    std::vector<PublishedInterface> published;
    if (device_ != nullptr) {
        for (const DeviceInterface &deviceInterface : device_->Interfaces()) {
            published.push_back({deviceInterface.classGuid, deviceInterface.referenceString});
        }
    }
    return published;
}

std::optional<std::u16string> DeviceNode::FriendlyName() const
{
    if (device_ == nullptr) {
        return std::nullopt;
    }
    for (const DeviceProperty &property : device_->Properties()) {
        if (IsEqualGUID(property.key.fmtid, DEVPKEY_Device_FriendlyName.fmtid) &&
            property.key.pid == DEVPKEY_Device_FriendlyName.pid && property.type == DEVPROP_TYPE_STRING) {
            std::u16string name(property.data.size() / sizeof(WCHAR) - 1, u'\0');
            std::memcpy(name.data(), property.data.data(), name.size() * sizeof(WCHAR));
            return name;
        }
    }
    return std::nullopt;
}

ULONG DeviceNode::AlignmentRequirement() const
{
    return device_ != nullptr ? device_->AlignmentRequirement() : 0;
}

bool DeviceNode::Refuses(ULONG code) const
{
    return std::find(refusedRequests_.begin(), refusedRequests_.end(), code) != refusedRequests_.end();
}

uint64_t DeviceNode::DpcsServed() const
{
    FxInterrupt *interrupt = device_ != nullptr ? device_->FirstInterrupt() : nullptr;
    return interrupt != nullptr ? interrupt->DpcsServed() : 0;
}

bool DeviceNode::WaitForDpcs(uint64_t count, std::chrono::milliseconds timeout) const
{
    FxInterrupt *interrupt = device_ != nullptr ? device_->FirstInterrupt() : nullptr;
    return interrupt != nullptr && interrupt->WaitForDpcs(count, timeout);
}

NTSTATUS DeviceNode::Add()
{
    if (state_ != DeviceState::Attached) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    CallerScope system(SystemProcess());
    auto init = std::make_unique<WDFDEVICE_INIT>();
    init->Driver = FxObject::FromHandle<FxDriver>(driver_.Handle(), FxType::Driver);
    init->Bus = &bus_;
    PWDFDEVICE_INIT deviceInit = init.get();
    NTSTATUS status = driver_.DeviceAdd()(driver_.Handle(), deviceInit);
    FxDevice *created = init->Created;
    if (!NT_SUCCESS(status)) {
        if (created != nullptr) {
            created->Delete();
        }
        return status;
    }
    if (created == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    device_ = created;
    state_ = DeviceState::Added;
    return STATUS_SUCCESS;
}

NTSTATUS DeviceNode::Start()
{
    return Start(assigned_);
}

NTSTATUS DeviceNode::Start(const ResourceList &translatedResources)
{
    if (state_ != DeviceState::Added && state_ != DeviceState::Stopped) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    CallerScope system(SystemProcess());
    if (state_ == DeviceState::Stopped) {
        bus_.SetPowered(true);
    }
    WDFDEVICE device = Device();
    rawList_ = static_cast<WDFCMRESLIST>((new FxResourceList(device_, translatedResources))->Handle());
    translatedList_ = static_cast<WDFCMRESLIST>((new FxResourceList(device_, translatedResources))->Handle());
    const WDF_PNPPOWER_EVENT_CALLBACKS &pnp = device_->PnpPower();

    hardwarePrepared_ = true;
    NTSTATUS status = STATUS_SUCCESS;
    if (pnp.EvtDevicePrepareHardware != nullptr) {
        status = pnp.EvtDevicePrepareHardware(device, rawList_, translatedList_);
    }
    if (NT_SUCCESS(status) && pnp.EvtDeviceD0Entry != nullptr) {
        status = pnp.EvtDeviceD0Entry(device, WdfPowerDeviceD3Final);
    }
    if (!NT_SUCCESS(status)) {
        // A start that fails part-way gives the hardware back, as the framework does.
        LeaveWorkingState();
        state_ = DeviceState::StartFailed;
        return status;
    }
    inD0_ = true;
    device_->ConnectInterrupts(true);
    device_->SetQueuesPowered(true);
    state_ = DeviceState::Started;
    return STATUS_SUCCESS;
}

NTSTATUS DeviceNode::PowerDown()
{
    if (state_ != DeviceState::Started || !inD0_) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    CallerScope system(SystemProcess());
    device_->SetQueuesPowered(false);
    device_->ConnectInterrupts(false);
    const WDF_PNPPOWER_EVENT_CALLBACKS &pnp = device_->PnpPower();
    NTSTATUS status = STATUS_SUCCESS;
    if (pnp.EvtDeviceD0Exit != nullptr) {
        status = pnp.EvtDeviceD0Exit(Device(), WdfPowerDeviceD3);
    }
    inD0_ = false;
    bus_.SetPowered(false);
    return status;
}

NTSTATUS DeviceNode::PowerUp()
{
    if (state_ != DeviceState::Started || inD0_) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    CallerScope system(SystemProcess());
    bus_.SetPowered(true);
    const WDF_PNPPOWER_EVENT_CALLBACKS &pnp = device_->PnpPower();
    NTSTATUS status = STATUS_SUCCESS;
    if (pnp.EvtDeviceD0Entry != nullptr) {
        status = pnp.EvtDeviceD0Entry(Device(), WdfPowerDeviceD3);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    inD0_ = true;
    device_->ConnectInterrupts(true);
    device_->SetQueuesPowered(true);
    return STATUS_SUCCESS;
}

NTSTATUS DeviceNode::Stop()
{
    if (state_ != DeviceState::Started) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    CallerScope system(SystemProcess());
    LeaveWorkingState();
    bus_.SetPowered(false);
    // The resource lists belong to one start; the next start hands out new ones.
    FxObject::FromHandle(rawList_)->Delete();
    FxObject::FromHandle(translatedList_)->Delete();
    rawList_ = nullptr;
    translatedList_ = nullptr;
    state_ = DeviceState::Stopped;
    return STATUS_SUCCESS;
}

NTSTATUS DeviceNode::Rebalance()
{
    NTSTATUS status = Stop();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::optional<ResourceList> moved = PciBus::Root().Move(bus_);
    if (moved) {
        assigned_ = std::move(*moved);
    }
    status = Start(assigned_);
    return NT_SUCCESS(status) && !moved ? STATUS_INSUFFICIENT_RESOURCES : status;
}

void DeviceNode::SurpriseRemove()
{
    if (state_ != DeviceState::Added && state_ != DeviceState::Started && state_ != DeviceState::Stopped) {
        return;
    }
    CallerScope system(SystemProcess());
    // The device has left the bus: from now on it reaches no memory and raises no interrupt.
    PciBus::Root().Detach(bus_);
    const WDF_PNPPOWER_EVENT_CALLBACKS &pnp = device_->PnpPower();
    if (pnp.EvtDeviceSurpriseRemoval != nullptr) {
        pnp.EvtDeviceSurpriseRemoval(Device());
    }
    state_ = DeviceState::SurpriseRemoved;
    // Requests held for the device, the driver's own held waits among them, end now rather than
    // when their handles close; the hardware itself is released at the removal.
    device_->PurgePowerManagedQueues();
}

void DeviceNode::Remove()
{
    if (device_ == nullptr) {
        return;
    }
    if (openHandles_.load() != 0) {
        BugCheck("device removed with %u handles still open", openHandles_.load());
    }
    CallerScope system(SystemProcess());
    LeaveWorkingState();
    device_->Delete();
    device_ = nullptr;
    rawList_ = nullptr;
    translatedList_ = nullptr;
    state_ = DeviceState::Removed;
}

void DeviceNode::LeaveWorkingState()
{
    const WDF_PNPPOWER_EVENT_CALLBACKS &pnp = device_->PnpPower();
    if (inD0_) {
        device_->SetQueuesPowered(false);
        device_->ConnectInterrupts(false);
        if (pnp.EvtDeviceD0Exit != nullptr) {
            pnp.EvtDeviceD0Exit(Device(), WdfPowerDeviceD3Final);
        }
        inD0_ = false;
    }
    if (hardwarePrepared_) {
        if (pnp.EvtDeviceReleaseHardware != nullptr) {
            pnp.EvtDeviceReleaseHardware(Device(), translatedList_);
        }
        hardwarePrepared_ = false;
    }
}

} // namespace kernel
