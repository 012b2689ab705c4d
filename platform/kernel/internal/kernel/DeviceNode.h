// One device instance in the PnP manager: the bus device, the driver that serves it and the
// framework device the driver created for it. It drives the device through add, start, stop
// (for resource rebalancing) and start again, surprise removal and removal, calling the
// driver's callbacks in the system's order.
#pragma once

#include <kernel/BusDevice.h>
#include <kernel/LoadedDriver.h>
#include <kernel/PciBus.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kernel {

class FxDevice;

enum class DeviceState { Attached, Added, Started, Stopped, StartFailed, SurpriseRemoved, Removed };

struct PublishedInterface {
    GUID classGuid;
    std::u16string referenceString;
};

class DeviceNode {
public:
    // Plugs the device into the bus; the driver is not called yet.
    DeviceNode(LoadedDriver &driver, BusDevice &device);
    // Removes the device if it is still present and unplugs it.
    ~DeviceNode();
    DeviceNode(const DeviceNode &) = delete;
    DeviceNode &operator=(const DeviceNode &) = delete;

    NTSTATUS Add();
    // Prepares hardware with the resources the bus assigned (or the given translated list),
    // enters D0 and powers the queues.
    NTSTATUS Start();
    NTSTATUS Start(const ResourceList &translatedResources);
    // Takes a started device out of D0 and back; its power-managed queues hold requests meanwhile.
    NTSTATUS PowerDown();
    NTSTATUS PowerUp();
    bool InD0() const { return inD0_; }
    // Leaves D0 and releases the hardware, as for a resource rebalance; handles stay open and
    // the device can be started again. Requests of power-managed queues wait meanwhile.
    NTSTATUS Stop();
    // A stop, new windows and vector from the bus, and a start with them, as a rebalance of the
    // bus's resources: the driver releases its mappings of the old windows and maps the new ones.
    // Handles stay open; STATUS_INSUFFICIENT_RESOURCES (and a start at the old windows) when the
    // bus has no other slot free.
    NTSTATUS Rebalance();
    // The device is pulled out: it leaves the bus (no more DMA or interrupts), the driver is
    // told, and the power-managed queues are purged, so that held requests and later ones
    // complete at once with STATUS_DELETE_PENDING. Handles stay open until closed; Remove
    // follows the last.
    void SurpriseRemove();
    // Leaves D0, releases hardware and deletes the device; every handle must be closed first.
    void Remove();

    DeviceState State() const { return state_; }
    WDFDEVICE Device() const;
    FxDevice *Framework() const { return device_; }
    const ResourceList &AssignedResources() const { return assigned_; }
    std::vector<PublishedInterface> Interfaces() const;
    // DPCs the device's interrupt has run, and a bounded wait for the count to reach `count`.
    uint64_t DpcsServed() const;
    bool WaitForDpcs(uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // The name the system shows for the device, once its driver has set one.
    std::optional<std::u16string> FriendlyName() const;
    // The buffer alignment, minus one, that the driver asked for (0 without a device).
    ULONG AlignmentRequirement() const;

    // A filter above the driver that completes these control codes itself with
    // STATUS_INVALID_DEVICE_REQUEST, so that a client meets a device that does not answer them.
    // Set before the first handle is opened.
    void RefuseRequests(std::vector<ULONG> codes) { refusedRequests_ = std::move(codes); }
    bool Refuses(ULONG code) const;

private:
    void LeaveWorkingState();

    LoadedDriver &driver_;
    BusDevice &bus_;
    ResourceList assigned_;
    FxDevice *device_ = nullptr;
    WDFCMRESLIST rawList_ = nullptr;
    WDFCMRESLIST translatedList_ = nullptr;
    // Changed by the PnP manager's thread, read by opens on the callers' threads.
    std::atomic<DeviceState> state_{DeviceState::Attached};
    bool hardwarePrepared_ = false;
    bool inD0_ = false;
    std::atomic<unsigned> openHandles_{0};
    std::vector<ULONG> refusedRequests_;

    friend class FileHandle;
};

} // namespace kernel
