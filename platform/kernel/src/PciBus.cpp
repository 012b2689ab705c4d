#include <kernel/PciBus.h>

#include "BugCheck.h"
#include "PhysicalMemory.h"

#include <kernel/IoSpace.h>

#include <mutex>
#include <shared_mutex>

namespace kernel {

namespace {

// Device windows start high in the 32-bit space, one 16 MB window per slot.
constexpr ULONG64 kWindowBase = 0xC0000000ull;
constexpr ULONG64 kWindowSize = 0x01000000ull;
constexpr ULONG kSlotCount = PciBus::kSlotCount;
constexpr ULONG kFirstMessageVector = 0x60;

struct MemoryRegion {
    ULONG64 physicalStart;
    ULONG length;
};

// The message address of one slot: what the device raises reaches whichever service routine
// is connected at that moment.
class MessageTarget final : public InterruptLine {
public:
    void Raise() override
    {
        std::shared_lock lock(lock_);
        if (service_ != nullptr) {
            service_->Raise();
        }
    }

    void Connect(InterruptLine *service)
    {
        std::unique_lock lock(lock_);
        service_ = service;
    }

private:
    std::shared_mutex lock_;
    InterruptLine *service_ = nullptr;
};

struct SlotEntry {
    BusDevice *device = nullptr;
    std::vector<MemoryRegion> assigned;
    MessageTarget target;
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

namespace {

// Puts the device into a free slot: its windows and its message address. Called under busLock.
ResourceList Occupy(ULONG slot, BusDevice &device)
{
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
    slots[slot].device = &device;
    slots[slot].assigned = std::move(assigned);
    slots[slot].target.Connect(nullptr);
    device.ConnectInterruptLine(&slots[slot].target);
    return resources;
}

std::optional<ULONG> FreeSlot(std::optional<ULONG> besides = std::nullopt)
{
    for (ULONG slot = 0; slot < kSlotCount; ++slot) {
        if (slots[slot].device == nullptr && slot != besides) {
            return slot;
        }
    }
    return std::nullopt;
}

} // namespace

PciBus &PciBus::Root()
{
    static PciBus bus;
    return bus;
}

ULONG PciBus::FreeSlots() const
{
    std::lock_guard lock(busLock);
    ULONG free = 0;
    for (const SlotEntry &slot : slots) {
        free += slot.device == nullptr ? 1 : 0;
    }
    return free;
}

ResourceList PciBus::Attach(BusDevice &device)
{
    std::lock_guard lock(busLock);
    std::optional<ULONG> slot = FreeSlot();
    if (!slot) {
        BugCheck("no free PCI slot for another device");
    }
    ResourceList resources = Occupy(*slot, device);
    device.ConnectDma(&PhysicalMemory::Machine());
    return resources;
}

std::optional<ResourceList> PciBus::Move(BusDevice &device)
{
    // A driver that kept a mapping across the stop would reach, through it, windows that are no
    // longer the device's.
    std::vector<ULONG64> mapped = MappedIoSpace(device);
    if (!mapped.empty()) {
        BugCheck("the windows of a device are moved while its driver still maps %zu of them (the first at "
                 "%#llx): a stopped device's driver must unmap its registers at hardware release",
                 mapped.size(), static_cast<unsigned long long>(mapped.front()));
    }
    std::lock_guard lock(busLock);
    for (ULONG slot = 0; slot < kSlotCount; ++slot) {
        if (slots[slot].device != &device) {
            continue;
        }
        std::optional<ULONG> other = FreeSlot(slot);
        if (!other) {
            return std::nullopt;
        }
        slots[slot].target.Connect(nullptr);
        slots[slot].device = nullptr;
        slots[slot].assigned.clear();
        return Occupy(*other, device);
    }
    BugCheck("the windows of a device that is not on the bus are moved");
}

void PciBus::Detach(BusDevice &device)
{
    std::lock_guard lock(busLock);
    for (SlotEntry &slot : slots) {
        if (slot.device == &device) {
            device.ConnectInterruptLine(nullptr);
            device.ConnectDma(nullptr);
            slot.target.Connect(nullptr);
            slot.device = nullptr;
            slot.assigned.clear();
        }
    }
}

void PciBus::ConnectInterrupt(BusDevice &device, InterruptLine *service)
{
    std::lock_guard lock(busLock);
    for (SlotEntry &slot : slots) {
        if (slot.device == &device) {
            slot.target.Connect(service);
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
