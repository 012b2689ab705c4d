#include "Interrupt.h"

#include "Device.h"
#include "Irql.h"

#include <kernel/Caller.h>
#include <kernel/PciBus.h>
#include <kernel/RealTime.h>
#include <shared/Futex.h>

namespace kernel {

FxInterrupt::FxInterrupt(FxDevice *device, const WDF_INTERRUPT_CONFIG &config)
    : FxObject(FxType::Interrupt, device), device_(device), config_(config)
{
}

void FxInterrupt::Connect()
{
    if (processor_.joinable()) {
        return;
    }
    pending_.store(0);
    dpcQueued_.store(false);
    processor_ = std::thread([this] { Serve(); });
    if (device_->Bus() != nullptr) {
        PciBus::Root().ConnectInterrupt(*device_->Bus(), this);
    }
}

void FxInterrupt::Disconnect()
{
    if (!processor_.joinable()) {
        return;
    }
    if (device_->Bus() != nullptr) {
        PciBus::Root().ConnectInterrupt(*device_->Bus(), nullptr);
    }
    pending_.fetch_or(kStop);
    shared::FutexWake(pending_);
    processor_.join();
}

void FxInterrupt::Raise()
{
    if ((pending_.fetch_or(kRaised) & kRaised) == 0) {
        shared::FutexWake(pending_);
    }
}

bool FxInterrupt::QueueDpc()
{
    return !dpcQueued_.exchange(true);
}

bool FxInterrupt::WaitForDpcs(uint64_t count, std::chrono::milliseconds timeout)
{
    // Counted before the count is looked at, and the DPC counts itself before it looks for
    // waiters: one of the two sees the other.
    dpcWaiters_.fetch_add(1);
    bool served;
    {
        std::unique_lock lock(servedLock_);
        served = served_.wait_for(lock, timeout, [&] { return dpcsServed_.load() >= count; });
    }
    dpcWaiters_.fetch_sub(1);
    return served;
}

void FxInterrupt::OnDelete()
{
    Disconnect();
}

void FxInterrupt::Serve()
{
    PromoteCurrentThread(RealTimeClass::Interrupt, "vexlo-interrupt");
    BindCurrentThread(InterruptProcessor());
    CallerScope systemContext(SystemProcess());
    WDFINTERRUPT handle = static_cast<WDFINTERRUPT>(Handle());
    for (;;) {
        uint32_t pending;
        while ((pending = pending_.exchange(0)) == 0) {
            shared::FutexWait(pending_, 0, nullptr);
        }
        if (pending & kStop) {
            return;
        }
        if (pending & kRaised) {
            KIRQL previous = RaiseIrql(DEVICE_LEVEL);
            config_.EvtInterruptIsr(handle, 0);
            LowerIrql(previous);
        }
        // A message raised meanwhile is served before the DPC runs.
        if ((pending_.load() & kRaised) == 0 && dpcQueued_.exchange(false) && config_.EvtInterruptDpc != nullptr) {
            KIRQL previous = RaiseIrql(DISPATCH_LEVEL);
            config_.EvtInterruptDpc(handle, device_->Handle());
            LowerIrql(previous);
            dpcsServed_.fetch_add(1);
            if (dpcWaiters_.load() != 0) {
                std::lock_guard lock(servedLock_);
                served_.notify_all();
            }
        }
    }
}

} // namespace kernel

using namespace kernel;

extern "C" NTSTATUS WdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration,
                                       PWDF_OBJECT_ATTRIBUTES InterruptAttributes, WDFINTERRUPT *Interrupt)
{
    auto *device = FxObject::FromHandle<FxDevice>(Device, FxType::Device);
    if (Configuration == nullptr || Configuration->Size != sizeof(WDF_INTERRUPT_CONFIG) ||
        Configuration->EvtInterruptIsr == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *interrupt = new FxInterrupt(device, *Configuration);
    interrupt->SetCreationSite(__builtin_return_address(0));
    NTSTATUS status = CompleteCreation(interrupt, InterruptAttributes, Interrupt);
    if (NT_SUCCESS(status)) {
        device->AddInterrupt(interrupt);
    }
    return status;
}

extern "C" BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt)
{
    return FxObject::FromHandle<FxInterrupt>(Interrupt, FxType::Interrupt)->QueueDpc();
}

extern "C" WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT Interrupt)
{
    return static_cast<WDFDEVICE>(FxObject::FromHandle<FxInterrupt>(Interrupt, FxType::Interrupt)->Device()->Handle());
}
