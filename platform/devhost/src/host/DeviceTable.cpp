#include "DeviceTable.h"

#include "InterfacePath.h"

#include <devhost/TimingPageFile.h>
#include <kernel/IoSpace.h>
#include <kernel/PciBus.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace devhost {

struct PublishedPath {
    GUID classGuid;
    std::u16string path;
};

struct PluggedDevice {
    DeviceTable *table;
    unsigned slot;
    std::string serial;
    std::string instanceSuffix;
    uint16_t vendor = 0;
    uint16_t deviceId = 0;
    // Outlives the hardware that writes it.
    std::unique_ptr<TimingPageFile> timing;
    // The hardware outlives the node that is plugged into it.
    std::unique_ptr<hardware::SimulatedDevice> hardware;
    std::unique_ptr<kernel::DeviceNode> node;
    std::vector<uint32_t> refusedRequests; // kept for the node a restart plugs in anew
    // PnP transitions and opens, one at a time, as the PnP manager serialises them.
    std::mutex pnp;
    unsigned handles = 0;                 // under pnp
    bool surpriseRemoved = false;         // under pnp: leaves the table when the last handle closes
    std::vector<PublishedPath> published; // under the table's lock
};

namespace {

std::string StatusText(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

std::string SerialOf(const std::string &informationText)
{
    size_t at = informationText.find("SN:");
    if (at == std::string::npos) {
        return {};
    }
    size_t end = informationText.find('\r', at);
    return informationText.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

std::string StateText(const PluggedDevice &device)
{
    if (device.surpriseRemoved) {
        return "surprise-removed";
    }
    switch (device.node->State()) {
    case kernel::DeviceState::Attached: return "attached";
    case kernel::DeviceState::Added: return "added";
    case kernel::DeviceState::Started: return device.node->InD0() ? "started" : "powered down";
    case kernel::DeviceState::Stopped: return "stopped";
    case kernel::DeviceState::StartFailed: return "start failed";
    case kernel::DeviceState::SurpriseRemoved: return "surprise-removed";
    case kernel::DeviceState::Removed: return "removed";
    }
    return "unknown";
}

} // namespace

DeviceHandle::DeviceHandle(std::shared_ptr<PluggedDevice> device, std::unique_ptr<kernel::FileHandle> file)
    : device_(std::move(device)), file_(std::move(file))
{
}

DeviceHandle::~DeviceHandle()
{
    if (file_ != nullptr) {
        Close(kernel::SystemProcess());
    }
}

kernel::IoResult DeviceHandle::DeviceIoControl(kernel::Caller &caller, ULONG code, const void *input, ULONG inputLength,
                                               void *output, ULONG outputLength)
{
    return file_->DeviceIoControl(caller, code, input, inputLength, output, outputLength);
}

void DeviceHandle::Cleanup(kernel::Caller &caller)
{
    file_->Cleanup(caller);
}

void DeviceHandle::Close(kernel::Caller &caller)
{
    file_->Close(caller);
    file_.reset();
    device_->table->HandleClosed(device_);
    device_.reset();
}

DeviceTable::DeviceTable(kernel::LoadedDriver &driver, InterfaceListener &listener)
    : driver_(driver), listener_(listener)
{
}

DeviceTable::~DeviceTable()
{
    RemoveAll();
}

std::shared_ptr<PluggedDevice> DeviceTable::FindSerial(std::string_view serial) const
{
    for (const auto &device : devices_) {
        // A device pulled out lingers only until its last handle closes; it may be plugged in again.
        if (!device->surpriseRemoved && device->serial == serial) {
            return device;
        }
    }
    return nullptr;
}

std::string DeviceTable::UnusedSerial() const
{
    std::lock_guard<std::mutex> hold(lock_);
    for (unsigned n = 1;; ++n) {
        char serial[16];
        std::snprintf(serial, sizeof(serial), "VX%06u", n);
        if (FindSerial(serial) == nullptr) {
            return serial;
        }
    }
}

bool DeviceTable::Plug(DeviceSetup setup, unsigned &slot, std::string &error)
{
    auto device = std::make_shared<PluggedDevice>();
    device->table = this;
    device->serial = SerialOf(setup.hardware.informationText);
    {
        // The lowest free slot, as a bus numbers its ports.
        std::lock_guard<std::mutex> hold(lock_);
        if (std::shared_ptr<PluggedDevice> twin = FindSerial(device->serial)) {
            error = "device " + std::to_string(twin->slot) + " has the serial " + twin->serial +
                    " already; every device needs a serial of its own (its settings are kept by serial)";
            return false;
        }
        unsigned free = 1;
        while (std::any_of(devices_.begin(), devices_.end(), [&](const auto &d) { return d->slot == free; })) {
            ++free;
        }
        device->slot = free;
    }
    if (kernel::PciBus::Root().FreeSlots() == 0) {
        error = "device " + std::to_string(device->slot) + " (serial " + device->serial +
                ") cannot be plugged in: every one of the bus's " + std::to_string(kernel::PciBus::kSlotCount) +
                " slots holds a device; unplug one first";
        return false;
    }
    device->instanceSuffix = InstanceSuffix(device->serial, device->slot);
    device->hardware = std::make_unique<hardware::SimulatedDevice>(std::move(setup.hardware));
    AttachTimingPage(*device);
    uint32_t ids = device->hardware->PeekConfigSpace(0);
    device->vendor = static_cast<uint16_t>(ids & 0xFFFF);
    device->deviceId = static_cast<uint16_t>(ids >> 16);
    std::lock_guard<std::mutex> pnp(device->pnp);
    device->node = std::make_unique<kernel::DeviceNode>(driver_, *device->hardware);
    device->refusedRequests = std::move(setup.refusedRequests);
    device->node->RefuseRequests(device->refusedRequests);
    if (!NT_SUCCESS(AddAndStart(*device, error))) {
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        devices_.push_back(device);
    }
    Publish(*device);
    slot = device->slot;
    return true;
}

void DeviceTable::AttachTimingPage(PluggedDevice &device)
{
    std::string error;
    device.timing = TimingPageFile::Create(error);
    if (device.timing == nullptr) {
        std::fprintf(stderr, "notice: device %u streams without a timing page for benchmarks: %s\n", device.slot,
                     error.c_str());
        return;
    }
    device.hardware->AttachTimingPage(device.timing->WritablePage());
}

NTSTATUS DeviceTable::AddAndStart(PluggedDevice &device, std::string &error)
{
    const std::string which = "device " + std::to_string(device.slot) + " (serial " + device.serial + ")";
    NTSTATUS status = device.node->Add();
    if (!NT_SUCCESS(status)) {
        error = "the driver refused to add " + which + " (status " + StatusText(status) +
                "); run the host with VEXLO_KERNEL_TRACE=5 to see its trace";
        return status;
    }
    status = device.node->Start();
    if (!NT_SUCCESS(status)) {
        error = "the driver could not start " + which + " (status " + StatusText(status) +
                "); run the host with VEXLO_KERNEL_TRACE=5 to see its trace";
    }
    return status;
}

void DeviceTable::Publish(PluggedDevice &device)
{
    std::vector<PublishedPath> paths;
    for (const kernel::PublishedInterface &published : device.node->Interfaces()) {
        paths.push_back({published.classGuid, InterfacePath(device.vendor, device.deviceId, device.instanceSuffix,
                                                            published.classGuid, published.referenceString)});
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        device.published = paths;
    }
    for (const PublishedPath &path : paths) {
        listener_.InterfaceChanged(true, path.classGuid, path.path);
    }
}

void DeviceTable::Unpublish(PluggedDevice &device)
{
    std::vector<PublishedPath> paths;
    {
        std::lock_guard<std::mutex> hold(lock_);
        paths.swap(device.published);
    }
    for (const PublishedPath &path : paths) {
        listener_.InterfaceChanged(false, path.classGuid, path.path);
    }
}

void DeviceTable::Forget(const PluggedDevice &device)
{
    std::lock_guard<std::mutex> hold(lock_);
    std::erase_if(devices_, [&](const auto &entry) { return entry.get() == &device; });
}

std::shared_ptr<PluggedDevice> DeviceTable::Find(unsigned slot, std::string &error) const
{
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto &device : devices_) {
        if (device->slot == slot) {
            return device;
        }
    }
    error = "no device is plugged into slot " + std::to_string(slot) + "; vexlo-devhost devices lists them";
    return nullptr;
}

bool DeviceTable::Unplug(unsigned slot, std::string &error)
{
    std::shared_ptr<PluggedDevice> device = Find(slot, error);
    if (device == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> pnp(device->pnp);
    if (device->surpriseRemoved) {
        error = "device " + std::to_string(slot) + " was surprise-removed; it goes when its last handle closes";
        return false;
    }
    if (device->handles != 0) {
        error = "device " + std::to_string(slot) + " has " + std::to_string(device->handles) +
                " open handles; close them first, or pull it with surprise-remove";
        return false;
    }
    Unpublish(*device);
    device->node->Remove();
    Forget(*device);
    return true;
}

bool DeviceTable::SurpriseRemove(unsigned slot, std::string &error)
{
    std::shared_ptr<PluggedDevice> device = Find(slot, error);
    if (device == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> pnp(device->pnp);
    if (device->surpriseRemoved) {
        error = "device " + std::to_string(slot) + " was surprise-removed already";
        return false;
    }
    Unpublish(*device);
    device->node->SurpriseRemove();
    device->surpriseRemoved = true;
    if (device->handles == 0) {
        device->node->Remove();
        Forget(*device);
    }
    return true;
}

void DeviceTable::HandleClosed(const std::shared_ptr<PluggedDevice> &device)
{
    std::lock_guard<std::mutex> pnp(device->pnp);
    if (--device->handles == 0 && device->surpriseRemoved) {
        device->node->Remove();
        Forget(*device);
    }
}

bool DeviceTable::PowerCycle(unsigned slot, std::string &error)
{
    std::shared_ptr<PluggedDevice> device = Find(slot, error);
    if (device == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> pnp(device->pnp);
    NTSTATUS status = device->surpriseRemoved ? STATUS_INVALID_DEVICE_STATE : device->node->PowerDown();
    if (NT_SUCCESS(status)) {
        status = device->node->PowerUp();
    }
    if (!NT_SUCCESS(status)) {
        error = "device " + std::to_string(slot) + " could not be power-cycled in state " + StateText(*device) +
                " (status " + StatusText(status) + ")";
        return false;
    }
    return true;
}

bool DeviceTable::Restart(unsigned slot, std::string &error)
{
    std::shared_ptr<PluggedDevice> device = Find(slot, error);
    if (device == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> pnp(device->pnp);
    if (device->surpriseRemoved || device->handles != 0) {
        error =
            "device " + std::to_string(slot) + " is " +
            (device->surpriseRemoved ? "surprise-removed" : "open (" + std::to_string(device->handles) + " handles)") +
            "; only a device without handles can be stopped and restarted";
        return false;
    }
    Unpublish(*device);
    // Stop is the removal of the driver's device; the node plugged in again starts afresh.
    device->node.reset();
    device->node = std::make_unique<kernel::DeviceNode>(driver_, *device->hardware);
    device->node->RefuseRequests(device->refusedRequests);
    if (!NT_SUCCESS(AddAndStart(*device, error))) {
        return false;
    }
    Publish(*device);
    return true;
}

bool DeviceTable::Rebalance(unsigned slot, std::string &error)
{
    std::shared_ptr<PluggedDevice> device = Find(slot, error);
    if (device == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> pnp(device->pnp);
    if (device->surpriseRemoved) {
        error = "device " + std::to_string(slot) + " was surprise-removed; it cannot be started again";
        return false;
    }
    NTSTATUS status = device->node->Rebalance();
    if (status == STATUS_INSUFFICIENT_RESOURCES && device->node->State() == kernel::DeviceState::Started) {
        error = "device " + std::to_string(slot) + " could not be moved: no other of the bus's " +
                std::to_string(kernel::PciBus::kSlotCount) + " slots is free; it runs on at its old windows";
        return false;
    }
    if (!NT_SUCCESS(status)) {
        error = "device " + std::to_string(slot) + " could not be moved and started again (status " +
                StatusText(status) + ", state " + StateText(*device) +
                "); run the host with VEXLO_KERNEL_TRACE=5 to see the driver's trace";
        return false;
    }
    return true;
}

bool DeviceTable::ClockFault(unsigned slot, uint32_t skipBanks, std::chrono::microseconds stall, std::string &error)
{
    std::shared_ptr<PluggedDevice> device = Find(slot, error);
    if (device == nullptr) {
        return false;
    }
    if (skipBanks != 0) {
        device->hardware->Clock().SkipBanks(skipBanks);
    }
    if (stall.count() != 0) {
        device->hardware->Clock().StallOnce(stall);
    }
    return true;
}

bool DeviceTable::SetSignal(unsigned slot, hardware::SignalMode mode, std::string &error)
{
    std::shared_ptr<PluggedDevice> device = Find(slot, error);
    if (device == nullptr) {
        return false;
    }
    device->hardware->SetSignalMode(mode);
    return true;
}

void DeviceTable::RemoveAll()
{
    std::vector<std::shared_ptr<PluggedDevice>> devices;
    {
        std::lock_guard<std::mutex> hold(lock_);
        devices = devices_;
    }
    for (const auto &device : devices) {
        std::lock_guard<std::mutex> pnp(device->pnp);
        Unpublish(*device);
        if (device->handles == 0) {
            device->node->Remove();
        }
        Forget(*device);
    }
}

UniqueFd DeviceTable::TimingPage(unsigned slot, std::string &error) const
{
    std::shared_ptr<PluggedDevice> device = Find(slot, error);
    if (device == nullptr) {
        return {};
    }
    if (device->timing == nullptr) {
        error = "device " + std::to_string(slot) + " has no timing page; the device host's log says why";
        return {};
    }
    UniqueFd shared = device->timing->Share();
    if (!shared) {
        error = std::string("cannot hand out the timing page: ") + std::strerror(errno);
    }
    return shared;
}

std::vector<DeviceSummary> DeviceTable::List() const
{
    std::vector<std::shared_ptr<PluggedDevice>> devices;
    {
        std::lock_guard<std::mutex> hold(lock_);
        devices = devices_;
    }
    std::vector<DeviceSummary> list;
    for (const auto &device : devices) {
        std::lock_guard<std::mutex> pnp(device->pnp);
        DeviceSummary summary{device->slot,
                              InstanceId(device->vendor, device->deviceId, device->instanceSuffix),
                              StateText(*device),
                              Narrow(device->node->FriendlyName().value_or(u"")),
                              {},
                              device->handles,
                              device->hardware->Log().Writes().size(),
                              device->hardware->InterruptsRaised(),
                              device->hardware->HalvesTransferred(),
                              {},
                              kernel::MappedIoSpace(*device->hardware),
                              device->timing != nullptr};
        for (const auto &descriptor : device->node->AssignedResources()) {
            if (descriptor && descriptor->Type == CmResourceTypeMemory) {
                summary.windows.push_back(static_cast<uint64_t>(descriptor->u.Memory.Start.QuadPart));
            }
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (const PublishedPath &path : device->published) {
                summary.interfaces.push_back(Narrow(path.path));
            }
        }
        list.push_back(std::move(summary));
    }
    return list;
}

std::vector<std::u16string> DeviceTable::Interfaces(const GUID &classGuid) const
{
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::u16string> paths;
    for (const auto &device : devices_) {
        for (const PublishedPath &path : device->published) {
            if (IsEqualGUID(path.classGuid, classGuid)) {
                paths.push_back(path.path);
            }
        }
    }
    return paths;
}

NTSTATUS DeviceTable::Open(std::u16string_view path, kernel::Caller &caller, ACCESS_MASK access,
                           std::unique_ptr<DeviceHandle> &handle)
{
    std::shared_ptr<PluggedDevice> device;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto &candidate : devices_) {
            for (const PublishedPath &published : candidate->published) {
                if (SamePath(published.path, path)) {
                    device = candidate;
                }
            }
        }
    }
    if (device == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::unique_ptr<kernel::FileHandle> file;
    std::lock_guard<std::mutex> pnp(device->pnp);
    if (device->surpriseRemoved) {
        return STATUS_DELETE_PENDING;
    }
    NTSTATUS status = kernel::FileHandle::Open(*device->node, caller, access, file);
    if (NT_SUCCESS(status)) {
        ++device->handles;
        handle = std::make_unique<DeviceHandle>(device, std::move(file));
    }
    return status;
}

} // namespace devhost
