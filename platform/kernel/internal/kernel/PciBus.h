// The PCI bus of this machine: devices plugged into it get physical windows for their memory
// regions, and the memory manager finds a device by the physical address a driver maps.
#pragma once

#include <kernel/BusDevice.h>

#include <optional>
#include <vector>

namespace kernel {

// Resource descriptors as a driver receives them; an empty entry stands for a descriptor the
// list counts but cannot produce.
using ResourceList = std::vector<std::optional<CM_PARTIAL_RESOURCE_DESCRIPTOR>>;

CM_PARTIAL_RESOURCE_DESCRIPTOR MemoryBarDescriptor(ULONG64 physicalStart, ULONG length);
CM_PARTIAL_RESOURCE_DESCRIPTOR MessageInterruptDescriptor(ULONG vector);

struct RegionLocation {
    BusDevice *device;
    ULONG region;
    ULONG offset;  // of the looked-up address inside the region
    ULONG64 limit; // bytes from that address to the region's end
};

class PciBus {
public:
    static PciBus &Root();

    // The slots of the bus, and how many no device occupies: Attach needs a free one, and Move
    // a second.
    static constexpr ULONG kSlotCount = 32;
    ULONG FreeSlots() const;

    // Assigns the device's regions to free physical windows; returns its translated resources:
    // one memory descriptor per region, in order, then its message-signalled interrupt. A bus
    // without a free slot stops the kernel: look at FreeSlots first.
    ResourceList Attach(BusDevice &device);
    void Detach(BusDevice &device);
    // Gives an attached device other windows (and interrupt vector), as a rebalance of the bus's
    // resources does while the device is stopped; nothing when no other slot is free.
    std::optional<ResourceList> Move(BusDevice &device);

    std::optional<RegionLocation> FindRegion(ULONG64 physicalAddress) const;

    // Routes the device's interrupt messages to a connected service routine, or drops them.
    void ConnectInterrupt(BusDevice &device, InterruptLine *service);

private:
    PciBus() = default;
};

} // namespace kernel
