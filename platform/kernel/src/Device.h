// The framework device object and the initialization record that precedes it.
#pragma once

#include "BusInterface.h"
#include "Object.h"

#include <kernel/BusDevice.h>

#include <string>
#include <vector>

namespace kernel {
class FxDevice;
class FxDriver;
class FxFileObject;
class FxInterrupt;
class FxQueue;
class FxRequest;
} // namespace kernel

// Filled by the driver's device-add callback before WdfDeviceCreate turns it into a device.
struct WDFDEVICE_INIT {
    kernel::FxDriver *Driver = nullptr;
    kernel::BusDevice *Bus = nullptr;
    WDF_PNPPOWER_EVENT_CALLBACKS PnpPower{};
    WDF_FILEOBJECT_CONFIG FileObject{};
    WDF_OBJECT_ATTRIBUTES FileAttributes{};
    bool HasFileAttributes = false;
    PFN_WDF_IO_IN_CALLER_CONTEXT IoInCallerContext = nullptr;
    kernel::FxDevice *Created = nullptr;
};

namespace kernel {

struct DeviceProperty {
    DEVPROPKEY key;
    DEVPROPTYPE type;
    std::vector<UCHAR> data;
};

struct DeviceInterface {
    GUID classGuid;
    std::u16string referenceString;
};

class FxDevice final : public FxObject {
public:
    FxDevice(const WDFDEVICE_INIT &init);

    FxDriver *Driver() const { return driver_; }
    BusDevice *Bus() const { return bus_; }
    const WDF_PNPPOWER_EVENT_CALLBACKS &PnpPower() const { return pnpPower_; }
    const WDF_FILEOBJECT_CONFIG &FileObjectConfig() const { return fileObject_; }
    const WDF_OBJECT_ATTRIBUTES *FileAttributes() const { return hasFileAttributes_ ? &fileAttributes_ : nullptr; }
    PFN_WDF_IO_IN_CALLER_CONTEXT IoInCallerContext() const { return ioInCallerContext_; }

    void SetPnpCapabilities(const WDF_DEVICE_PNP_CAPABILITIES &capabilities) { pnpCapabilities_ = capabilities; }
    const WDF_DEVICE_PNP_CAPABILITIES &PnpCapabilities() const { return pnpCapabilities_; }

    void AssignProperty(DeviceProperty property);
    std::vector<DeviceProperty> Properties() const;

    void AddInterface(DeviceInterface deviceInterface);
    std::vector<DeviceInterface> Interfaces() const;

    BusInterfaceContext &BusInterface() { return busInterface_; }

    void SetAlignmentRequirement(ULONG alignment) { alignmentRequirement_.store(alignment); }
    ULONG AlignmentRequirement() const { return alignmentRequirement_.load(); }

    // Queues register themselves so power transitions reach the power-managed ones.
    void AddQueue(FxQueue *queue, bool isDefault);
    void RemoveQueue(FxQueue *queue);
    FxQueue *DefaultQueue() const;
    // Powering down also waits until the driver has completed what the power-managed queues
    // presented, as the framework does when EvtIoStop does not acknowledge the requests.
    void SetQueuesPowered(bool powered);
    bool IsPowered() const;
    // The cleanup of a handle cancels the requests its file object has waiting in any queue.
    void CancelRequestsOf(FxFileObject *file);
    // At surprise removal the power-managed queues are purged, so that no request waits for a
    // device that is gone.
    void PurgePowerManagedQueues();

    // The framework connects interrupts after D0 entry and disconnects them before D0 exit.
    void AddInterrupt(FxInterrupt *interrupt);
    void ConnectInterrupts(bool connect);
    FxInterrupt *FirstInterrupt() const;

    // The framework's normal processing of a request: the default queue presents it.
    NTSTATUS Enqueue(FxRequest *request);

private:
    // The queues, each referenced, so that a queue deleted meanwhile stays valid for the caller.
    std::vector<FxQueue *> ReferencedQueues() const;

    ~FxDevice() override = default;

    FxDriver *driver_;
    BusDevice *bus_;
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower_;
    WDF_FILEOBJECT_CONFIG fileObject_;
    WDF_OBJECT_ATTRIBUTES fileAttributes_;
    bool hasFileAttributes_;
    PFN_WDF_IO_IN_CALLER_CONTEXT ioInCallerContext_;
    WDF_DEVICE_PNP_CAPABILITIES pnpCapabilities_{};
    BusInterfaceContext busInterface_;
    std::atomic<ULONG> alignmentRequirement_{0}; // byte alignment until the driver sets one

    mutable std::mutex lock_;
    std::vector<DeviceInterface> interfaces_;
    std::vector<DeviceProperty> properties_;
    std::vector<FxQueue *> queues_;
    std::vector<FxInterrupt *> interrupts_;
    FxQueue *defaultQueue_ = nullptr;
    bool powered_ = false;
};

} // namespace kernel
