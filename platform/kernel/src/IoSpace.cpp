// Mapping device memory and the register accessors. A mapped region is a reserved range of
// inaccessible addresses: the accessors translate an address inside it into a register access
// on the owning device, and any plain load or store faults.
#include "BugCheck.h"
#include "Faults.h"
#include "Verifier.h"

#include <kernel/IoSpace.h>
#include <kernel/PciBus.h>

#include <sys/mman.h>

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace kernel {

namespace {

struct IoMapping {
    size_t length;
    BusDevice *device;
    ULONG region;
    ULONG regionOffset;
    ULONG64 physical; // where the mapped range lay on the bus when it was mapped
    uint64_t serial;  // tells a mapping from a later one at the same address
};

std::shared_mutex mappingsLock;
std::map<uintptr_t, IoMapping> mappings;
std::atomic<uint64_t> nextSerial{1};

// The last write of this thread, by mapping rather than device, so that a barrier after the
// device has gone reaches nothing.
struct LastWrite {
    uintptr_t mapping = 0;
    uint64_t serial = 0;
    AccessId access = 0;
};
thread_local LastWrite lastWrite;

struct Target {
    BusDevice *device;
    ULONG region;
    ULONG offset;
    uintptr_t mapping;
    uint64_t serial;
};

Target Resolve(volatile const void *address, ULONG width)
{
    auto at = reinterpret_cast<uintptr_t>(const_cast<const void *>(address));
    std::shared_lock lock(mappingsLock);
    auto it = mappings.upper_bound(at);
    if (it != mappings.begin()) {
        --it;
        const IoMapping &mapping = it->second;
        if (at >= it->first && at + width <= it->first + mapping.length) {
            return {mapping.device, mapping.region, static_cast<ULONG>(mapping.regionOffset + (at - it->first)),
                    it->first, mapping.serial};
        }
    }
    BugCheck("register access of %u bytes at %p outside mapped I/O space", width, reinterpret_cast<void *>(at));
}

template <typename T>
T ReadRegister(volatile const T *address)
{
    Target target = Resolve(address, sizeof(T));
    T value{};
    target.device->ReadRegister(target.region, target.offset, &value, sizeof(T));
    lastWrite = {};
    return value;
}

template <typename T>
void WriteRegister(volatile T *address, const T &value)
{
    Target target = Resolve(address, sizeof(T));
    AccessId access = target.device->WriteRegister(target.region, target.offset, &value, sizeof(T));
    lastWrite = {target.mapping, target.serial, access};
}

} // namespace

std::vector<ULONG64> MappedIoSpace(const BusDevice &device)
{
    std::vector<ULONG64> mapped;
    std::shared_lock lock(mappingsLock);
    for (const auto &[address, mapping] : mappings) {
        if (mapping.device == &device) {
            mapped.push_back(mapping.physical);
        }
    }
    return mapped;
}

} // namespace kernel

using namespace kernel;

extern "C" PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, ULONG)
{
    if (faults::IoSpaceMappingFails() || NumberOfBytes == 0) {
        return nullptr;
    }
    auto location = PciBus::Root().FindRegion(static_cast<ULONG64>(PhysicalAddress.QuadPart));
    if (!location || NumberOfBytes > location->limit) {
        return nullptr;
    }
    void *base = ::mmap(nullptr, NumberOfBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        return nullptr;
    }
    {
        std::unique_lock lock(mappingsLock);
        mappings[reinterpret_cast<uintptr_t>(base)] = {NumberOfBytes,
                                                       location->device,
                                                       location->region,
                                                       location->offset,
                                                       static_cast<ULONG64>(PhysicalAddress.QuadPart),
                                                       nextSerial.fetch_add(1)};
    }
    verifier::Acquired(verifier::Resource::IoSpaceMapping, base, NumberOfBytes, __builtin_return_address(0));
    return base;
}

extern "C" void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes)
{
    {
        std::unique_lock lock(mappingsLock);
        auto it = mappings.find(reinterpret_cast<uintptr_t>(BaseAddress));
        if (it == mappings.end() || it->second.length != NumberOfBytes) {
            BugCheck("MmUnmapIoSpace(%p, %zu) does not match a mapping", BaseAddress, NumberOfBytes);
        }
        mappings.erase(it);
    }
    verifier::Released(verifier::Resource::IoSpaceMapping, BaseAddress);
    ::munmap(BaseAddress, NumberOfBytes);
}

extern "C" UCHAR READ_REGISTER_UCHAR(volatile UCHAR *Register)
{
    return ReadRegister(Register);
}

extern "C" USHORT READ_REGISTER_USHORT(volatile USHORT *Register)
{
    return ReadRegister(Register);
}

extern "C" ULONG READ_REGISTER_ULONG(volatile ULONG *Register)
{
    return ReadRegister(Register);
}

extern "C" void READ_REGISTER_BUFFER_UCHAR(volatile UCHAR *Register, PUCHAR Buffer, ULONG Count)
{
    for (ULONG i = 0; i < Count; ++i) {
        Buffer[i] = ReadRegister(Register + i);
    }
}

extern "C" REGISTER_M128 READ_REGISTER_M128(volatile REGISTER_M128 *Register)
{
    return ReadRegister(Register);
}

extern "C" ULONG64 READ_REGISTER_ULONG64(volatile ULONG64 *Register)
{
    return ReadRegister(Register);
}

extern "C" REGISTER_M256 READ_REGISTER_M256(volatile REGISTER_M256 *Register)
{
    return ReadRegister(Register);
}

extern "C" void WRITE_REGISTER_UCHAR(volatile UCHAR *Register, UCHAR Value)
{
    WriteRegister(Register, Value);
}

extern "C" void WRITE_REGISTER_USHORT(volatile USHORT *Register, USHORT Value)
{
    WriteRegister(Register, Value);
}

extern "C" void WRITE_REGISTER_ULONG(volatile ULONG *Register, ULONG Value)
{
    WriteRegister(Register, Value);
}

extern "C" void WRITE_REGISTER_M128(volatile REGISTER_M128 *Register, REGISTER_M128 Value)
{
    WriteRegister(Register, Value);
}

extern "C" void WRITE_REGISTER_ULONG64(volatile ULONG64 *Register, ULONG64 Value)
{
    WriteRegister(Register, Value);
}

extern "C" void WRITE_REGISTER_M256(volatile REGISTER_M256 *Register, REGISTER_M256 Value)
{
    WriteRegister(Register, Value);
}

extern "C" void KeMemoryBarrier(void)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (lastWrite.mapping == 0) {
        return;
    }
    {
        std::shared_lock lock(mappingsLock);
        auto it = mappings.find(lastWrite.mapping);
        if (it != mappings.end() && it->second.serial == lastWrite.serial) {
            it->second.device->BarrierAfter(lastWrite.access);
        }
    }
    lastWrite = {};
}
