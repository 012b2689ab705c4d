// The memory manager's contiguous memory, MDLs and mappings of locked pages. Contiguous memory
// comes from the machine's RAM; a user mapping goes through the current caller, whose process
// is the one the request came from.
#include "BugCheck.h"
#include "Faults.h"
#include "PhysicalMemory.h"
#include "Verifier.h"

#include <kernel/Caller.h>

#include <climits>
#include <new>

using namespace kernel;

namespace {

ULONG64 PhysicalOf(const PHYSICAL_ADDRESS &address)
{
    return static_cast<ULONG64>(address.QuadPart);
}

void CheckCacheType(MEMORY_CACHING_TYPE cacheType)
{
    if (cacheType != MmNonCached && cacheType != MmCached && cacheType != MmWriteCombined) {
        BugCheck("invalid caching type %d", static_cast<int>(cacheType));
    }
}

ULONG PageCount(PMDL mdl)
{
    return ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
}

// The first physical address of an MDL whose pages follow each other; every MDL of this machine
// describes contiguous memory, so anything else is a corrupted MDL.
ULONG64 ContiguousPhysicalStart(PMDL mdl)
{
    if ((mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) == 0) {
        BugCheck("MDL %p is mapped before its pages are built", static_cast<void *>(mdl));
    }
    PPFN_NUMBER pages = MmGetMdlPfnArray(mdl);
    for (ULONG i = 1; i < PageCount(mdl); ++i) {
        if (pages[i] != pages[0] + i) {
            BugCheck("MDL %p does not describe contiguous pages", static_cast<void *>(mdl));
        }
    }
    return static_cast<ULONG64>(pages[0]) << PAGE_SHIFT;
}

} // namespace

extern "C" PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                                        PHYSICAL_ADDRESS HighestAcceptableAddress,
                                                        PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                                        MEMORY_CACHING_TYPE CacheType)
{
    CheckCacheType(CacheType);
    if (faults::ContiguousAllocationFails()) {
        return nullptr;
    }
    void *memory =
        PhysicalMemory::Machine().Allocate(NumberOfBytes, PhysicalOf(LowestAcceptableAddress),
                                           PhysicalOf(HighestAcceptableAddress), PhysicalOf(BoundaryAddressMultiple));
    if (memory != nullptr) {
        verifier::Acquired(verifier::Resource::ContiguousMemory, memory, NumberOfBytes, __builtin_return_address(0));
    }
    return memory;
}

extern "C" void MmFreeContiguousMemory(PVOID BaseAddress)
{
    PhysicalMemory::Machine().Free(BaseAddress);
    verifier::Released(verifier::Resource::ContiguousMemory, BaseAddress);
}

extern "C" PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress)
{
    PHYSICAL_ADDRESS physical{};
    physical.QuadPart = static_cast<LONGLONG>(PhysicalMemory::Machine().PhysicalAddressOf(BaseAddress).value_or(0));
    return physical;
}

extern "C" PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN, BOOLEAN, PIRP Irp)
{
    if (Irp != nullptr) {
        BugCheck("IoAllocateMdl with IRP %p: this kernel has no IRPs", static_cast<void *>(Irp));
    }
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
    size_t size = sizeof(MDL) + pages * sizeof(PFN_NUMBER);
    if (Length == 0 || size > SHRT_MAX || faults::MdlAllocationFails()) {
        return nullptr;
    }
    auto *mdl = static_cast<PMDL>(::operator new(size, std::nothrow));
    if (mdl == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(mdl, size);
    mdl->Size = static_cast<CSHORT>(size);
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    verifier::Acquired(verifier::Resource::Mdl, mdl, Length, __builtin_return_address(0));
    return mdl;
}

extern "C" void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    PMDL mdl = MemoryDescriptorList;
    PPFN_NUMBER pages = MmGetMdlPfnArray(mdl);
    for (ULONG i = 0; i < PageCount(mdl); ++i) {
        const UCHAR *page = static_cast<const UCHAR *>(mdl->StartVa) + static_cast<size_t>(i) * PAGE_SIZE;
        std::optional<ULONG64> physical = PhysicalMemory::Machine().PhysicalAddressOf(page);
        if (!physical) {
            BugCheck("MDL %p: %p is not nonpaged memory of this machine", static_cast<void *>(mdl),
                     static_cast<const void *>(page));
        }
        pages[i] = static_cast<PFN_NUMBER>(*physical >> PAGE_SHIFT);
    }
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

extern "C" void IoFreeMdl(PMDL Mdl)
{
    verifier::Released(verifier::Resource::Mdl, Mdl);
    ::operator delete(Mdl);
}

extern "C" PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                              MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG, ULONG)
{
    PMDL mdl = MemoryDescriptorList;
    CheckCacheType(CacheType);
    ULONG64 physical = ContiguousPhysicalStart(mdl);
    if (AccessMode == KernelMode) {
        // Nonpaged memory is mapped in system space already.
        return mdl->MappedSystemVa;
    }
    if (AccessMode != UserMode) {
        BugCheck("invalid access mode %d", AccessMode);
    }
    if (faults::UserMappingFails()) {
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }
    void *user =
        CurrentCaller().MapPhysicalMemory(physical, static_cast<size_t>(PageCount(mdl)) * PAGE_SIZE, RequestedAddress);
    if (user == nullptr) {
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }
    verifier::Acquired(verifier::Resource::UserMapping, user, static_cast<size_t>(PageCount(mdl)) * PAGE_SIZE,
                       __builtin_return_address(0), CurrentCaller().ProcessId());
    return static_cast<UCHAR *>(user) + mdl->ByteOffset;
}

extern "C" void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    PMDL mdl = MemoryDescriptorList;
    if (BaseAddress == mdl->MappedSystemVa) {
        return;
    }
    CurrentCaller().UnmapPhysicalMemory(PAGE_ALIGN(BaseAddress), static_cast<size_t>(PageCount(mdl)) * PAGE_SIZE);
    verifier::Released(verifier::Resource::UserMapping, PAGE_ALIGN(BaseAddress), CurrentCaller().ProcessId());
}

extern "C" void ExRaiseStatus(NTSTATUS Status)
{
    throw KERNEL_RAISED_STATUS{Status};
}
