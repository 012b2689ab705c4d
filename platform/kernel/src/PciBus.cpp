#include <kernel/PciBus.h>

#include "BugCheck.h"
#include "PhysicalMemory.h"

#include <mutex>

namespace kernel {

namespace {

// Device windows start high in the 32-bit space, one 16 MB window per slot.
constexpr ULONG64 kWindowBase = 0xC0000000ull;
constexpr ULONG64 kWindowSize = 0x01000000ull;
constexpr ULONG kSlotCount = 32;
constexpr ULONG kFirstMessageVector = 0x60;

struct MemoryRegion {
    ULONG64 physicalStart;
    ULONG length;
};

struct SlotEntry {
    BusDevice *device = nullptr;
    std::vector<MemoryRegion> assigned;
};

std::mutex busLock;
SlotEntry slots[kSlotCount];

} // namespace

CM_PARTIAL_RESOURCE_DESCRIPTOR MemoryBarDescriptor(ULONG64 physicalStart, ULONG length)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
    descriptor.Type = CmResourceTypeMemory;
    descriptor.Flags = CM_RESOURCE_MEMORY_READ_WRITE | CM_RESOURCE_MEMORY_BAR;
    descriptor.u.Memory.Start.QuadPart = static_cast<LONGLONG>(physicalStart);
    descriptor.u.Memory.Length = length;
    return descriptor;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR MessageInterruptDescriptor(ULONG vector)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
    descriptor.Type = CmResourceTypeInterrupt;
    descriptor.Flags = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE;
    descriptor.u.Interrupt.Vector = vector;
    descriptor.u.Interrupt.Affinity = ~static_cast<ULONG_PTR>(0);
    return descriptor;
}

PciBus &PciBus::Root()
{
    static PciBus bus;
    return bus;
}

ResourceList PciBus::Attach(BusDevice &device)
{
    std::lock_guard lock(busLock);
    for (ULONG slot = 0; slot < kSlotCount; ++slot) {
        if (slots[slot].device != nullptr) {
            continue;
        }
        ULONG64 next = kWindowBase + slot * kWindowSize;
        ResourceList resources;
        std::vector<MemoryRegion> assigned;
        for (ULONG length : device.MemoryRegionLengths()) {
            assigned.push_back({next, length});
            resources.emplace_back(MemoryBarDescriptor(next, length));
            // Regions are page aligned, as base address registers are.
            next += (length + PAGE_SIZE - 1) & ~static_cast<ULONG64>(PAGE_SIZE - 1);
        }
        if (next > kWindowBase + (slot + 1) * kWindowSize) {
            BugCheck("device regions exceed the %llu-byte bus window", static_cast<unsigned long long>(kWindowSize));
        }
        resources.emplace_back(MessageInterruptDescriptor(kFirstMessageVector + slot));
        slots[slot] = {&device, std::move(assigned)};
        device.ConnectDma(&PhysicalMemory::Machine());
        return resources;
    }
    BugCheck("no free PCI slot for another device");
}

void PciBus::Detach(BusDevice &device)
{
    std::lock_guard lock(busLock);
    for (SlotEntry &slot : slots) {
        if (slot.device == &device) {
            slot = {};
            device.ConnectDma(nullptr);
        }
    }
}

std::optional<RegionLocation> PciBus::FindRegion(ULONG64 physicalAddress) const
{
    std::lock_guard lock(busLock);
    for (const SlotEntry &slot : slots) {
        for (ULONG region = 0; region < slot.assigned.size(); ++region) {
            const MemoryRegion &window = slot.assigned[region];
            if (physicalAddress >= window.physicalStart && physicalAddress < window.physicalStart + window.length) {
                ULONG offset = static_cast<ULONG>(physicalAddress - window.physicalStart);
                return RegionLocation{slot.device, region, offset, window.length - offset};
            }
        }
    }
    return std::nullopt;
}

} // namespace kernel
