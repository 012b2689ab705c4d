#include "Device.h"

#include "Driver.h"
#include "Interrupt.h"
#include "Queue.h"
#include "Request.h"

#include <algorithm>

namespace kernel {

FxDevice::FxDevice(const WDFDEVICE_INIT &init)
    : FxObject(FxType::Device, init.Driver), driver_(init.Driver), bus_(init.Bus), pnpPower_(init.PnpPower),
      fileObject_(init.FileObject), fileAttributes_(init.FileAttributes), hasFileAttributes_(init.HasFileAttributes),
      ioInCallerContext_(init.IoInCallerContext)
{
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCapabilities_);
    busInterface_.bus = bus_;
}

void FxDevice::AssignProperty(DeviceProperty property)
{
    std::lock_guard lock(lock_);
    for (DeviceProperty &existing : properties_) {
        if (IsEqualGUID(existing.key.fmtid, property.key.fmtid) && existing.key.pid == property.key.pid) {
            existing = std::move(property);
            return;
        }
    }
    properties_.push_back(std::move(property));
}

std::vector<DeviceProperty> FxDevice::Properties() const
{
    std::lock_guard lock(lock_);
    return properties_;
}

void FxDevice::AddInterface(DeviceInterface deviceInterface)
{
    std::lock_guard lock(lock_);
    interfaces_.push_back(std::move(deviceInterface));
}

std::vector<DeviceInterface> FxDevice::Interfaces() const
{
    std::lock_guard lock(lock_);
    return interfaces_;
}

void FxDevice::AddQueue(FxQueue *queue, bool isDefault)
{
    std::lock_guard lock(lock_);
    queues_.push_back(queue);
    if (isDefault) {
        defaultQueue_ = queue;
    }
}

void FxDevice::RemoveQueue(FxQueue *queue)
{
    std::lock_guard lock(lock_);
    std::erase(queues_, queue);
    if (defaultQueue_ == queue) {
        defaultQueue_ = nullptr;
    }
}

FxQueue *FxDevice::DefaultQueue() const
{
    std::lock_guard lock(lock_);
    return defaultQueue_;
}

std::vector<FxQueue *> FxDevice::ReferencedQueues() const
{
    std::lock_guard lock(lock_);
    for (FxQueue *queue : queues_) {
        queue->Reference();
    }
    return queues_;
}

void FxDevice::SetQueuesPowered(bool powered)
{
    {
        std::lock_guard lock(lock_);
        powered_ = powered;
    }
    for (FxQueue *queue : ReferencedQueues()) {
        if (queue->IsPowerManaged()) {
            queue->SetPowered(powered);
            if (!powered) {
                queue->WaitForPresented();
            }
        }
        queue->Dereference();
    }
}

void FxDevice::CancelRequestsOf(FxFileObject *file)
{
    for (FxQueue *queue : ReferencedQueues()) {
        queue->CancelFileRequests(file);
        queue->Dereference();
    }
}

void FxDevice::PurgePowerManagedQueues()
{
    for (FxQueue *queue : ReferencedQueues()) {
        if (queue->IsPowerManaged()) {
            queue->Purge();
        }
        queue->Dereference();
    }
}

bool FxDevice::IsPowered() const
{
    std::lock_guard lock(lock_);
    return powered_;
}

void FxDevice::AddInterrupt(FxInterrupt *interrupt)
{
    std::lock_guard lock(lock_);
    interrupts_.push_back(interrupt);
}

void FxDevice::ConnectInterrupts(bool connect)
{
    std::vector<FxInterrupt *> interrupts;
    {
        std::lock_guard lock(lock_);
        interrupts = interrupts_;
    }
    for (FxInterrupt *interrupt : interrupts) {
        if (connect) {
            interrupt->Connect();
        } else {
            interrupt->Disconnect();
        }
    }
}

FxInterrupt *FxDevice::FirstInterrupt() const
{
    std::lock_guard lock(lock_);
    return interrupts_.empty() ? nullptr : interrupts_.front();
}

NTSTATUS FxDevice::Enqueue(FxRequest *request)
{
    FxQueue *queue = DefaultQueue();
    if (queue == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    queue->Enqueue(request);
    return STATUS_SUCCESS;
}

} // namespace kernel

using namespace kernel;

namespace {

FxDevice *DeviceFromHandle(WDFDEVICE device)
{
    return FxObject::FromHandle<FxDevice>(device, FxType::Device);
}

} // namespace

extern "C" void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                                       PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks)
{
    DeviceInit->PnpPower = *PnpPowerEventCallbacks;
}

extern "C" void WdfDeviceInitSetIoInCallerContextCallback(PWDFDEVICE_INIT DeviceInit,
                                                          PFN_WDF_IO_IN_CALLER_CONTEXT EvtIoInCallerContext)
{
    DeviceInit->IoInCallerContext = EvtIoInCallerContext;
}

extern "C" void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                                 PWDF_OBJECT_ATTRIBUTES FileObjectAttributes)
{
    DeviceInit->FileObject = *FileObjectConfig;
    DeviceInit->HasFileAttributes = FileObjectAttributes != nullptr;
    if (FileObjectAttributes != nullptr) {
        DeviceInit->FileAttributes = *FileObjectAttributes;
    }
}

extern "C" NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT *DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                                    WDFDEVICE *Device)
{
    if (DeviceInit == nullptr || *DeviceInit == nullptr || Device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *device = new FxDevice(**DeviceInit);
    device->SetCreationSite(__builtin_return_address(0));
    NTSTATUS status = device->ApplyAttributes(DeviceAttributes);
    if (!NT_SUCCESS(status)) {
        device->Delete();
        return status;
    }
    (*DeviceInit)->Created = device;
    // The framework owns the initialization record from here on.
    *DeviceInit = nullptr;
    *Device = static_cast<WDFDEVICE>(device->Handle());
    return STATUS_SUCCESS;
}

extern "C" void WdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities)
{
    DeviceFromHandle(Device)->SetPnpCapabilities(*PnpCapabilities);
}

extern "C" NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID *InterfaceClassGUID,
                                                   PCUNICODE_STRING ReferenceString)
{
    if (InterfaceClassGUID == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string reference;
    if (ReferenceString != nullptr && ReferenceString->Buffer != nullptr) {
        reference.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
    }
    DeviceFromHandle(Device)->AddInterface({*InterfaceClassGUID, std::move(reference)});
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfDeviceEnqueueRequest(WDFDEVICE Device, WDFREQUEST Request)
{
    return DeviceFromHandle(Device)->Enqueue(FxObject::FromHandle<FxRequest>(Request, FxType::Request));
}

extern "C" WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device)
{
    FxQueue *queue = DeviceFromHandle(Device)->DefaultQueue();
    return queue != nullptr ? static_cast<WDFQUEUE>(queue->Handle()) : nullptr;
}

extern "C" WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device)
{
    return static_cast<WDFDRIVER>(DeviceFromHandle(Device)->Driver()->Handle());
}

extern "C" void WdfDeviceSetAlignmentRequirement(WDFDEVICE Device, ULONG AlignmentRequirement)
{
    DeviceFromHandle(Device)->SetAlignmentRequirement(AlignmentRequirement);
}

extern "C" NTSTATUS WdfDeviceAssignProperty(WDFDEVICE Device, PWDF_DEVICE_PROPERTY_DATA DeviceProperty,
                                            DEVPROPTYPE Type, ULONG Size, PVOID Data)
{
    if (DeviceProperty == nullptr || DeviceProperty->Size != sizeof(WDF_DEVICE_PROPERTY_DATA) ||
        DeviceProperty->PropertyKey == nullptr || (Data == nullptr && Size != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR *bytes = static_cast<const UCHAR *>(Data);
    std::vector<UCHAR> data(bytes, bytes + Size);
    if (Type == DEVPROP_TYPE_STRING &&
        (Size < sizeof(WCHAR) || Size % sizeof(WCHAR) != 0 || data[Size - 1] != 0 || data[Size - 2] != 0)) {
        // A string property is NUL-terminated UTF-16 and its size counts the terminator.
        return STATUS_INVALID_PARAMETER;
    }
    DeviceFromHandle(Device)->AssignProperty({*DeviceProperty->PropertyKey, Type, std::move(data)});
    return STATUS_SUCCESS;
}
