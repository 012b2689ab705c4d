// A device on the bus that only remembers: registers are plain bytes, and every register
// access and barrier the kernel routes to it is logged for the test to read.
#pragma once

#include <kernel/BusDevice.h>

#include <array>
#include <mutex>
#include <vector>

struct RegisterAccess {
    enum Kind { Read, Write } kind;
    ULONG region;
    ULONG offset;
    ULONG width;
    std::array<UCHAR, 32> bytes; // the first `width` bytes are the value
    kernel::AccessId id;         // of a write; 0 for a read
};

class FakeBusDevice final : public kernel::BusDevice {
public:
    explicit FakeBusDevice(std::vector<ULONG> regionLengths = {0x1000});

    std::vector<ULONG> MemoryRegionLengths() const override;
    ULONG ReadConfigSpace(ULONG offset, void *buffer, ULONG length) override;
    ULONG WriteConfigSpace(ULONG offset, const void *buffer, ULONG length) override;
    void ReadRegister(ULONG region, ULONG offset, void *value, ULONG width) override;
    kernel::AccessId WriteRegister(ULONG region, ULONG offset, const void *value, ULONG width) override;
    void BarrierAfter(kernel::AccessId access) override;
    void ConnectDma(kernel::DmaPort *port) override;

    // The port to the machine's memory the bus gave the device; nullptr while unplugged.
    kernel::DmaPort *Dma() const;

    // Sets register bytes behind the driver's back, as the hardware would.
    void Poke(ULONG region, ULONG offset, const void *bytes, ULONG length);

    std::vector<RegisterAccess> Accesses() const;
    std::vector<kernel::AccessId> Barriers() const;
    void ClearLog();

private:
    UCHAR *Bytes(ULONG region, ULONG offset, ULONG length);

    mutable std::mutex lock_;
    std::vector<std::vector<UCHAR>> regions_;
    std::vector<RegisterAccess> accesses_;
    std::vector<kernel::AccessId> barriers_;
    kernel::AccessId nextId_ = 0;
    kernel::DmaPort *dma_ = nullptr;
};
