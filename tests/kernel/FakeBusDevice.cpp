#include "FakeBusDevice.h"

#include <cstring>
#include <stdexcept>

FakeBusDevice::FakeBusDevice(std::vector<ULONG> regionLengths)
{
    for (ULONG length : regionLengths) {
        regions_.emplace_back(length, 0);
    }
}

std::vector<ULONG> FakeBusDevice::MemoryRegionLengths() const
{
    std::vector<ULONG> lengths;
    for (const auto &region : regions_) {
        lengths.push_back(static_cast<ULONG>(region.size()));
    }
    return lengths;
}

// The kernel's own tests never reach configuration space; the device has none.
ULONG FakeBusDevice::ReadConfigSpace(ULONG, void *, ULONG)
{
    return 0;
}

ULONG FakeBusDevice::WriteConfigSpace(ULONG, const void *, ULONG)
{
    return 0;
}

// The kernel must never route an access that leaves the region; the throw fails the test.
UCHAR *FakeBusDevice::Bytes(ULONG region, ULONG offset, ULONG length)
{
    std::vector<UCHAR> &bytes = regions_.at(region);
    if (offset > bytes.size() || length > bytes.size() - offset) {
        throw std::out_of_range("register access outside the device region");
    }
    return bytes.data() + offset;
}

void FakeBusDevice::ReadRegister(ULONG region, ULONG offset, void *value, ULONG width)
{
    std::lock_guard lock(lock_);
    RegisterAccess access{RegisterAccess::Read, region, offset, width, {}, 0};
    std::memcpy(access.bytes.data(), Bytes(region, offset, width), width);
    std::memcpy(value, access.bytes.data(), width);
    accesses_.push_back(access);
}

kernel::AccessId FakeBusDevice::WriteRegister(ULONG region, ULONG offset, const void *value, ULONG width)
{
    std::lock_guard lock(lock_);
    RegisterAccess access{RegisterAccess::Write, region, offset, width, {}, ++nextId_};
    std::memcpy(access.bytes.data(), value, width);
    std::memcpy(Bytes(region, offset, width), value, width);
    accesses_.push_back(access);
    return access.id;
}

void FakeBusDevice::BarrierAfter(kernel::AccessId access)
{
    std::lock_guard lock(lock_);
    barriers_.push_back(access);
}

void FakeBusDevice::Poke(ULONG region, ULONG offset, const void *bytes, ULONG length)
{
    std::lock_guard lock(lock_);
    std::memcpy(Bytes(region, offset, length), bytes, length);
}

std::vector<RegisterAccess> FakeBusDevice::Accesses() const
{
    std::lock_guard lock(lock_);
    return accesses_;
}

std::vector<kernel::AccessId> FakeBusDevice::Barriers() const
{
    std::lock_guard lock(lock_);
    return barriers_;
}

void FakeBusDevice::ClearLog()
{
    std::lock_guard lock(lock_);
    accesses_.clear();
    barriers_.clear();
}

void FakeBusDevice::ConnectDma(kernel::DmaPort *port)
{
    std::lock_guard lock(lock_);
    dma_ = port;
}

kernel::DmaPort *FakeBusDevice::Dma() const
{
    std::lock_guard lock(lock_);
    return dma_;
}
