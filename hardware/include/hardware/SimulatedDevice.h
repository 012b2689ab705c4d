// The simulated audio interface on the PCI bus: three memory regions with the register map
// the driver programs, its configuration space and the message mailbox with its controller.
// It sees every access the driver makes, and reaches the channel buffers by DMA at the
// physical addresses the driver programmed.
#pragma once

#include <hardware/DeviceDescription.h>
#include <hardware/DmaEngine.h>
#include <hardware/Mailbox.h>
#include <hardware/RegisterLog.h>
#include <hardware/StreamClock.h>
#include <hardware/TimingPage.h>

#include <kernel/BusDevice.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

namespace hardware {

enum class Direction { Playback, Record };

class SimulatedDevice final : public kernel::BusDevice {
public:
    // A description whose address mask leaves out any of bits 18-31 is refused (invalid_argument).
    explicit SimulatedDevice(DeviceDescription description = DefaultDeviceDescription());
    SimulatedDevice(const SimulatedDevice &) = delete;
    SimulatedDevice &operator=(const SimulatedDevice &) = delete;

    std::vector<ULONG> MemoryRegionLengths() const override;
    ULONG ReadConfigSpace(ULONG offset, void *buffer, ULONG length) override;
    ULONG WriteConfigSpace(ULONG offset, const void *buffer, ULONG length) override;
    void ReadRegister(ULONG region, ULONG offset, void *value, ULONG width) override;
    kernel::AccessId WriteRegister(ULONG region, ULONG offset, const void *value, ULONG width) override;
    void BarrierAfter(kernel::AccessId access) override;
    // Without power the device forgets its configuration block and its channel tables, as the
    // hardware may.
    void SetPowered(bool powered) override;
    void ConnectInterruptLine(kernel::InterruptLine *line) override;
    void ConnectDma(kernel::DmaPort *port) override;

    // The physical address of a channel's buffer as the DMA engine takes it: the window that the
    // channel's base-address entry holds (the bits of the address mask) plus the offset in bits
    // 0-17 of its descriptor, which also carries the channel in bits 18-25 and the direction in
    // bit 26 (set for record). Nothing when the descriptor names another channel or direction,
    // as the engine then leaves the channel alone.
    std::optional<uint64_t> ChannelBufferAddress(Direction direction, uint32_t channel) const;
    // Bus-master accesses of the machine's memory; false when the device is not on a bus or the
    // range is not memory.
    bool ReadMemory(uint64_t physicalAddress, void *buffer, size_t length) const;
    bool WriteMemory(uint64_t physicalAddress, const void *buffer, size_t length);

    const RegisterLog &Log() const { return log_; }
    RegisterLog &Log() { return log_; }
    hardware::Mailbox &Mailbox() { return mailbox_; }

    // The device's own view of its state, without an access of the driver; the mailbox
    // registers show theirs through Mailbox().
    uint32_t PeekRegister(uint32_t region, uint32_t offset) const;
    uint32_t PeekConfigSpace(uint32_t offset) const;
    // Changes what the device shows; for tests and the administration interface.
    void SetPcieLoad(uint32_t load);
    void PokeRegister(uint32_t region, uint32_t offset, uint32_t value);

    // Streaming: the clock runs while the stream-enable bits are all set, at the configured
    // rate and buffer size.
    StreamClock &Clock() { return clock_; }
    uint8_t BankCounter() const;
    // Ends a half-buffer by hand: the counter takes `counter` and the interrupt is raised.
    void EmitBank(uint8_t counter);
    // Ends a half-buffer by hand as the clock would: DMA, counter one ahead, interrupt.
    void StepBank();
    // From now on each half-buffer that the clock or StepBank ends is recorded in `page`, before
    // its interrupt is raised; null stops the recording. The page must outlive the device or
    // the next call.
    void AttachTimingPage(TimingPage *page) { timingPage_.store(page); }
    // What the record channels carry; loopback unless told otherwise.
    void SetSignalMode(SignalMode mode) { dmaEngine_.SetMode(mode); }
    // Interrupt messages the device raised on the bus, and half-buffers it moved by DMA.
    uint64_t InterruptsRaised() const { return interruptsRaised_.load(); }
    uint64_t HalvesTransferred() const { return halvesTransferred_.load(); }

private:
    void ResetConfigurationBlock();
    void UpdateStreaming();
    // The two steps of a half-buffer's end (see StreamClock): its DMA, then the counter and the
    // interrupt.
    void TransferHalf(const ClockTick &tick);
    void EndHalfBuffer(const ClockTick &tick);
    void RaiseInterrupt();
    uint8_t *BankCounterByte();
    uint32_t LoadWord(uint32_t region, uint32_t offset) const;
    void StoreWord(uint32_t region, uint32_t offset, uint32_t value);

    DeviceDescription description_;
    mutable std::mutex lock_;
    std::vector<std::vector<uint8_t>> regions_;
    std::array<uint8_t, 256> configSpace_{};
    RegisterLog log_;
    hardware::Mailbox mailbox_;
    std::atomic<kernel::InterruptLine *> interruptLine_{nullptr};
    std::atomic<uint64_t> interruptsRaised_{0};
    std::atomic<uint64_t> halvesTransferred_{0};
    std::atomic<kernel::DmaPort *> dma_{nullptr};
    // Written by the clock thread only, and by stream starts while the clock is stopped.
    DmaEngine dmaEngine_;
    uint64_t halvesSinceStart_ = 0;
    uint8_t comingCounter_ = 0; // what the counter shows once the half being moved has ended
    std::atomic<TimingPage *> timingPage_{nullptr};
    // Last, so that it stops before the state it uses goes away.
    StreamClock clock_;
};

} // namespace hardware
