#include "PhysicalMemory.h"

#include "BugCheck.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace kernel {

namespace {

ULONG64 RoundUp(ULONG64 value, ULONG64 multiple)
{
    return (value + multiple - 1) & ~(multiple - 1);
}

UCHAR *MapView(int file)
{
    void *view = ::mmap(nullptr, kPhysicalMemorySize, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (view == MAP_FAILED) {
        BugCheck("physical memory cannot be mapped: %s", std::strerror(errno));
    }
    return static_cast<UCHAR *>(view);
}

} // namespace

PhysicalMemory &PhysicalMemory::Machine()
{
    // Never destroyed: devices and processes may use it until the very end.
    static PhysicalMemory *memory = new PhysicalMemory();
    return *memory;
}

PhysicalMemory::PhysicalMemory() : file_(::memfd_create(kPhysicalMemoryName, MFD_CLOEXEC))
{
    if (file_ < 0 || ::ftruncate(file_, kPhysicalMemorySize) != 0) {
        BugCheck("physical memory cannot be created: %s", std::strerror(errno));
    }
    kernelView_ = MapView(file_);
    busView_ = MapView(file_);
}

bool PhysicalMemory::Contains(ULONG64 physicalAddress, size_t length)
{
    return physicalAddress >= kPhysicalMemoryBase && length <= kPhysicalMemorySize &&
           physicalAddress - kPhysicalMemoryBase <= kPhysicalMemorySize - length;
}

bool PhysicalMemory::OverlapsKernelViews(const void *address, size_t length) const
{
    auto start = reinterpret_cast<uintptr_t>(address);
    auto overlaps = [start, length](const UCHAR *view) {
        auto viewStart = reinterpret_cast<uintptr_t>(view);
        return start < viewStart + kPhysicalMemorySize && viewStart < start + length;
    };
    return overlaps(kernelView_) || overlaps(busView_);
}

void *PhysicalMemory::Allocate(size_t bytes, ULONG64 lowest, ULONG64 highest, ULONG64 boundary)
{
    if (bytes == 0 || (boundary & (boundary - 1)) != 0 || (boundary != 0 && bytes > boundary)) {
        return nullptr;
    }
    const ULONG64 length = RoundUp(bytes, PAGE_SIZE);
    const ULONG64 last = std::min(highest, kPhysicalMemoryBase + kPhysicalMemorySize - 1);
    ULONG64 start = RoundUp(std::max(lowest, kPhysicalMemoryBase), PAGE_SIZE);

    std::lock_guard lock(lock_);
    // First fit. `next` is the first allocation that ends past the candidate's start; every
    // collision moves the candidate past it, so the walk passes each allocation once.
    auto endsAfter = [](ULONG64 offset) {
        return [offset](const std::pair<const ULONG64, ULONG64> &allocation) {
            return allocation.first + allocation.second > offset;
        };
    };
    auto next = allocations_.upper_bound(FileOffset(start));
    if (next != allocations_.begin() && endsAfter(FileOffset(start))(*std::prev(next))) {
        --next;
    }
    while (start <= last && last - start >= length - 1) {
        if (boundary != 0 && start / boundary != (start + bytes - 1) / boundary) {
            start = RoundUp(start, boundary);
            next = std::find_if(next, allocations_.end(), endsAfter(FileOffset(start)));
            continue;
        }
        const ULONG64 offset = FileOffset(start);
        if (next != allocations_.end() && next->first < offset + length) {
            start = kPhysicalMemoryBase + next->first + next->second;
            ++next;
            continue;
        }
        allocations_.emplace(offset, length);
        return kernelView_ + offset;
    }
    return nullptr;
}

void PhysicalMemory::Free(void *kernelAddress)
{
    std::optional<ULONG64> physical = PhysicalAddressOf(kernelAddress);
    std::lock_guard lock(lock_);
    if (!physical || allocations_.erase(FileOffset(*physical)) == 0) {
        BugCheck("MmFreeContiguousMemory(%p): not a contiguous allocation", kernelAddress);
    }
}

size_t PhysicalMemory::BytesInUse() const
{
    std::lock_guard lock(lock_);
    size_t bytes = 0;
    for (const auto &allocation : allocations_) {
        bytes += allocation.second;
    }
    return bytes;
}

std::optional<ULONG64> PhysicalMemory::PhysicalAddressOf(const void *kernelAddress) const
{
    auto address = reinterpret_cast<uintptr_t>(kernelAddress);
    auto view = reinterpret_cast<uintptr_t>(kernelView_);
    if (address < view || address - view >= kPhysicalMemorySize) {
        return std::nullopt;
    }
    return kPhysicalMemoryBase + (address - view);
}

bool PhysicalMemory::Read(ULONG64 physicalAddress, void *buffer, size_t length) const
{
    if (!Contains(physicalAddress, length)) {
        return false;
    }
    std::memcpy(buffer, busView_ + FileOffset(physicalAddress), length);
    return true;
}

bool PhysicalMemory::Write(ULONG64 physicalAddress, const void *buffer, size_t length)
{
    if (!Contains(physicalAddress, length)) {
        return false;
    }
    std::memcpy(busView_ + FileOffset(physicalAddress), buffer, length);
    return true;
}

size_t ContiguousMemoryInUse()
{
    return PhysicalMemory::Machine().BytesInUse();
}

int PhysicalMemoryFile()
{
    return PhysicalMemory::Machine().File();
}

} // namespace kernel
