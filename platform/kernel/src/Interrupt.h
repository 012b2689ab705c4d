// A framework interrupt. While connected it owns a thread that plays the processor: a raised
// message is latched, the service routine runs for it at device level, and the queued DPC runs
// at dispatch level once no further message is pending, as interrupts preempt DPCs.
#pragma once

#include "Object.h"

#include <kernel/BusDevice.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kernel {

class FxDevice;

class FxInterrupt final : public FxObject, public InterruptLine {
public:
    FxInterrupt(FxDevice *device, const WDF_INTERRUPT_CONFIG &config);

    FxDevice *Device() const { return device_; }
    void Connect();
    void Disconnect();
    // A message arrived; safe from any thread.
    void Raise() override;
    // True when the DPC was not queued yet.
    bool QueueDpc();
    // DPCs run since creation; waiters wake as each one returns.
    uint64_t DpcsServed() const { return dpcsServed_.load(); }
    bool WaitForDpcs(uint64_t count, std::chrono::milliseconds timeout);

private:
    ~FxInterrupt() override = default;
    void OnDelete() override;
    void Serve();

    static constexpr uint32_t kRaised = 1;
    static constexpr uint32_t kStop = 2;

    FxDevice *device_;
    WDF_INTERRUPT_CONFIG config_;
    std::atomic<uint32_t> pending_{0};
    std::atomic<bool> dpcQueued_{false};
    std::atomic<uint64_t> dpcsServed_{0};
    // Threads in WaitForDpcs: while there are none, a DPC's return signals nothing.
    std::atomic<uint32_t> dpcWaiters_{0};
    std::mutex servedLock_;
    std::condition_variable served_;
    std::thread processor_;
};

} // namespace kernel
