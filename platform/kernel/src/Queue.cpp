#include "Queue.h"

#include "BugCheck.h"
#include "Device.h"
#include "FileObject.h"
#include "Request.h"

#include <kernel/Caller.h>

#include <algorithm>

namespace kernel {

FxQueue::FxQueue(FxDevice *device, const WDF_IO_QUEUE_CONFIG &config)
    : FxObject(FxType::Queue, device), device_(device), config_(config), powerManaged_(config.PowerManaged != WdfFalse),
      powered_(device->IsPowered())
{
}

void FxQueue::Start()
{
    if (config_.DispatchType != WdfIoQueueDispatchManual) {
        dispatcher_ = std::thread([this] { DispatchLoop(); });
    }
}

void FxQueue::Enqueue(FxRequest *request)
{
    bool purged;
    {
        // Checked under the queue's lock, against which the cleanup's cancellation runs after
        // the file object was marked: a request is either held and then cancelled, or never held.
        std::lock_guard lock(lock_);
        FxFileObject *file = request->File();
        purged = purged_;
        if (!purged && (file == nullptr || !file->CleanedUp())) {
            request->Reference();
            pending_.push_back(request);
            changed_.notify_all();
            return;
        }
    }
    request->Complete(purged ? STATUS_DELETE_PENDING : STATUS_CANCELLED);
}

void FxQueue::SetPowered(bool powered)
{
    std::lock_guard lock(lock_);
    powered_ = powered;
    changed_.notify_all();
}

void FxQueue::RequestDone(FxRequest *request)
{
    {
        std::lock_guard lock(lock_);
        std::erase(presented_, request);
        changed_.notify_all();
    }
    request->Dereference();
}

NTSTATUS FxQueue::Forward(FxRequest *request, FxQueue *destination)
{
    if (destination == this || destination->Device() != device_ || destination->IsDeleted()) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!request->ReleasePresentingQueue(this)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    destination->Enqueue(request);
    RequestDone(request);
    return STATUS_SUCCESS;
}

NTSTATUS FxQueue::RetrieveNext(FxRequest **request)
{
    if (config_.DispatchType != WdfIoQueueDispatchManual) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::lock_guard lock(lock_);
    if (pending_.empty()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    *request = pending_.front();
    pending_.pop_front();
    presented_.push_back(*request);
    (*request)->SetPresentingQueue(this);
    return STATUS_SUCCESS;
}

void FxQueue::CancelFileRequests(FxFileObject *file)
{
    std::deque<FxRequest *> cancelled;
    {
        std::lock_guard lock(lock_);
        auto held = std::stable_partition(pending_.begin(), pending_.end(),
                                          [file](FxRequest *request) { return request->File() != file; });
        cancelled.assign(held, pending_.end());
        pending_.erase(held, pending_.end());
    }
    for (FxRequest *request : cancelled) {
        request->Complete(STATUS_CANCELLED);
        request->Dereference();
    }
}

void FxQueue::Purge()
{
    std::deque<FxRequest *> cancelled;
    {
        std::lock_guard lock(lock_);
        purged_ = true;
        cancelled.swap(pending_);
    }
    for (FxRequest *request : cancelled) {
        request->Complete(STATUS_DELETE_PENDING);
        request->Dereference();
    }
}

void FxQueue::WaitForPresented()
{
    std::unique_lock lock(lock_);
    changed_.wait(lock, [this] { return presented_.empty(); });
}

void FxQueue::DispatchLoop()
{
    CallerScope systemContext(SystemProcess());
    std::unique_lock lock(lock_);
    for (;;) {
        changed_.wait(lock, [this] {
            bool mayPresent = (powered_ || !powerManaged_) &&
                              (config_.DispatchType != WdfIoQueueDispatchSequential || presented_.empty());
            return stopping_ || (mayPresent && !pending_.empty());
        });
        if (stopping_) {
            return;
        }
        FxRequest *request = pending_.front();
        pending_.pop_front();
        presented_.push_back(request);
        lock.unlock();
        Present(request);
        lock.lock();
    }
}

void FxQueue::Present(FxRequest *request)
{
    request->SetPresentingQueue(this);
    WDFQUEUE queue = static_cast<WDFQUEUE>(Handle());
    WDFREQUEST handle = static_cast<WDFREQUEST>(request->Handle());
    const auto &parameters = request->Parameters();
    CallbackSerialization serialization(this);
    if (parameters.Type == WdfRequestTypeDeviceControl && config_.EvtIoDeviceControl != nullptr) {
        config_.EvtIoDeviceControl(queue, handle, parameters.Parameters.DeviceIoControl.OutputBufferLength,
                                   parameters.Parameters.DeviceIoControl.InputBufferLength,
                                   parameters.Parameters.DeviceIoControl.IoControlCode);
    } else if (config_.EvtIoDefault != nullptr) {
        config_.EvtIoDefault(queue, handle);
    } else {
        request->Complete(STATUS_INVALID_DEVICE_REQUEST);
    }
}

void FxQueue::OnDelete()
{
    device_->RemoveQueue(this);
    std::deque<FxRequest *> cancelled;
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
        cancelled.swap(pending_);
        changed_.notify_all();
    }
    if (dispatcher_.joinable()) {
        if (dispatcher_.get_id() == std::this_thread::get_id()) {
            dispatcher_.detach();
        } else {
            dispatcher_.join();
        }
    }
    for (FxRequest *request : cancelled) {
        request->Complete(STATUS_CANCELLED);
        request->Dereference();
    }
    // A request the driver took from this queue and never completed would wait for ever.
    std::lock_guard lock(lock_);
    if (!presented_.empty()) {
        BugCheck("%s %p deleted while the driver owns %zu request(s) it presented and never completed, the first: %s",
                 FxTypeName(Type()), Handle(), presented_.size(), presented_.front()->Describe().c_str());
    }
}

} // namespace kernel

using namespace kernel;

extern "C" NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                                     PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE *Queue)
{
    auto *device = FxObject::FromHandle<FxDevice>(Device, FxType::Device);
    if (Config == nullptr || Config->Size != sizeof(WDF_IO_QUEUE_CONFIG) ||
        Config->DispatchType <= WdfIoQueueDispatchInvalid || Config->DispatchType >= WdfIoQueueDispatchMax) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Config->DefaultQueue && device->DefaultQueue() != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto *queue = new FxQueue(device, *Config);
    queue->SetCreationSite(__builtin_return_address(0));
    NTSTATUS status = CompleteCreation(queue, QueueAttributes, Queue);
    if (NT_SUCCESS(status)) {
        device->AddQueue(queue, Config->DefaultQueue);
        queue->Start();
    }
    return status;
}

extern "C" NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST *OutRequest)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        BugCheck("WdfIoQueueRetrieveNextRequest at IRQL %u", KeGetCurrentIrql());
    }
    if (OutRequest == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *OutRequest = nullptr;
    FxRequest *request = nullptr;
    NTSTATUS status = FxObject::FromHandle<FxQueue>(Queue, FxType::Queue)->RetrieveNext(&request);
    if (NT_SUCCESS(status)) {
        *OutRequest = static_cast<WDFREQUEST>(request->Handle());
    }
    return status;
}

extern "C" NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        BugCheck("WdfRequestForwardToIoQueue at IRQL %u", KeGetCurrentIrql());
    }
    auto *request = FxObject::FromHandle<FxRequest>(Request, FxType::Request);
    auto *destination = FxObject::FromHandle<FxQueue>(DestinationQueue, FxType::Queue);
    // Only a request that a queue presented to the driver can be forwarded.
    FxQueue *source = request->PresentingQueue();
    if (source == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return source->Forward(request, destination);
}

extern "C" WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue)
{
    return static_cast<WDFDEVICE>(FxObject::FromHandle<FxQueue>(Queue, FxType::Queue)->Device()->Handle());
}
