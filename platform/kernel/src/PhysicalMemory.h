// The machine's RAM behind <kernel/PhysicalMemory.h>: the memfd, the kernel's and the bus's
// views of it, and the allocator of contiguous ranges.
#pragma once

#include <kernel/DmaPort.h>
#include <kernel/PhysicalMemory.h>

#include <map>
#include <mutex>
#include <optional>

namespace kernel {

class PhysicalMemory final : public DmaPort {
public:
    // Created on first use and kept for the life of the process, like the machine's memory.
    static PhysicalMemory &Machine();

    int File() const { return file_; }
    // Offset in the memfd of a physical address of this memory.
    static ULONG64 FileOffset(ULONG64 physicalAddress) { return physicalAddress - kPhysicalMemoryBase; }
    static bool Contains(ULONG64 physicalAddress, size_t length);
    // Whether a range of this process's addresses overlaps one of the kernel's own views.
    bool OverlapsKernelViews(const void *address, size_t length) const;

    // The kernel address of whole pages inside [lowest, highest] that hold `bytes` and cross no
    // multiple of `boundary` (0: none); nullptr when no such free range exists.
    void *Allocate(size_t bytes, ULONG64 lowest, ULONG64 highest, ULONG64 boundary);
    // Frees what Allocate returned; any other address stops the kernel.
    void Free(void *kernelAddress);
    size_t BytesInUse() const;
    std::optional<ULONG64> PhysicalAddressOf(const void *kernelAddress) const;

    bool Read(ULONG64 physicalAddress, void *buffer, size_t length) const override;
    bool Write(ULONG64 physicalAddress, const void *buffer, size_t length) override;

private:
    PhysicalMemory();
    ~PhysicalMemory() = delete;

    int file_;
    UCHAR *kernelView_;
    UCHAR *busView_; // a second mapping, so that devices never use the kernel's addresses

    mutable std::mutex lock_;
    std::map<ULONG64, ULONG64> allocations_; // file offset -> length, whole pages
};

} // namespace kernel
