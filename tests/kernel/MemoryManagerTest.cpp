// The memory manager: contiguous memory of the machine's RAM, the bus's view of it, MDLs, user
// mappings through the current caller, raised statuses and the probe of user buffers.
#include "FakeBusDevice.h"
#include "ProcessMappings.h"
#include "UserPages.h"

#include <kernel/Caller.h>
#include <kernel/FaultInjection.h>
#include <kernel/PciBus.h>
#include <kernel/PhysicalMemory.h>
#include <ntddk.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace {

using kernel::kPhysicalMemoryBase;
using kernel::kPhysicalMemorySize;

constexpr ULONG64 kMemoryEnd = kPhysicalMemoryBase + kPhysicalMemorySize;
constexpr ULONG64 kAnyAddress = 0xFFFFFFFF;

PHYSICAL_ADDRESS Physical(ULONG64 value)
{
    PHYSICAL_ADDRESS address;
    address.QuadPart = static_cast<LONGLONG>(value);
    return address;
}

// Contiguous memory that a test holds; freed when it goes.
class Contiguous {
public:
    Contiguous(SIZE_T bytes, ULONG64 lowest, ULONG64 highest, ULONG64 boundary = 0)
        : address_(MmAllocateContiguousMemorySpecifyCache(bytes, Physical(lowest), Physical(highest),
                                                          Physical(boundary), MmCached))
    {
    }
    ~Contiguous()
    {
        if (address_ != nullptr) {
            MmFreeContiguousMemory(address_);
        }
    }
    Contiguous(const Contiguous &) = delete;
    Contiguous &operator=(const Contiguous &) = delete;

    PVOID Address() const { return address_; }
    ULONG64 PhysicalAddress() const { return static_cast<ULONG64>(MmGetPhysicalAddress(address_).QuadPart); }

private:
    PVOID address_;
};

TEST(ContiguousMemory, AnAllocationKeepsToItsLimitsOrComesBackNull)
{
    // A 256 KB window far from where other allocations of this process start.
    const ULONG64 window = kPhysicalMemoryBase + 0x2000000;
    const struct {
        const char *name;
        SIZE_T bytes;
        ULONG64 lowest;
        ULONG64 highest;
        ULONG64 boundary;
        bool fits;
    } cases[] = {
        {"anywhere below 4 GB", 0x4000, 0, kAnyAddress, 0x40000, true},
        {"from an address inside a page", 0x4000, window + 1, kAnyAddress, 0, true},
        {"in a range of exactly its size", 0x4000, window, window + 0x3FFF, 0, true},
        {"in a range one byte too small", 0x4000, window, window + 0x3FFE, 0, false},
        {"only below the memory", 0x1000, 0, kPhysicalMemoryBase - 1, 0, false},
        {"only above the memory", 0x1000, kMemoryEnd, kAnyAddress, 0, false},
        {"with the lowest above the highest", 0x1000, window + 0x10000, window, 0, false},
        {"larger than its boundary", 0x4000, 0, kAnyAddress, 0x2000, false},
        {"with a boundary that is no power of two", 0x4000, 0, kAnyAddress, 0x30000, false},
        {"of no bytes", 0, 0, kAnyAddress, 0, false},
        {"larger than the memory", kPhysicalMemorySize + PAGE_SIZE, 0, kAnyAddress, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Contiguous memory(c.bytes, c.lowest, c.highest, c.boundary);
        if (!c.fits) {
            EXPECT_EQ(memory.Address(), nullptr);
            continue;
        }
        ASSERT_NE(memory.Address(), nullptr);
        ULONG64 start = memory.PhysicalAddress();
        ULONG64 last = start + c.bytes - 1;
        EXPECT_EQ(start % PAGE_SIZE, 0u);
        EXPECT_GE(start, std::max(c.lowest, kPhysicalMemoryBase));
        EXPECT_LE(last, std::min(c.highest, kMemoryEnd - 1));
        if (c.boundary != 0) {
            EXPECT_EQ(start / c.boundary, last / c.boundary);
        }
    }
}

TEST(ContiguousMemory, ABoundaryMovesAnAllocationPastItAndTheGapServesSmallerOnes)
{
    const ULONG64 window = kPhysicalMemoryBase + 0x2100000;
    Contiguous first(0x2000, window, window + 0x3FFFF);
    Contiguous second(0x4000, window, window + 0x3FFFF, 0x4000);
    Contiguous third(0x2000, window, window + 0x3FFFF);
    ASSERT_NE(first.Address(), nullptr);
    ASSERT_NE(second.Address(), nullptr);
    ASSERT_NE(third.Address(), nullptr);
    EXPECT_EQ(first.PhysicalAddress(), window);
    EXPECT_EQ(second.PhysicalAddress(), window + 0x4000) << "window + 0x2000 would cross the boundary";
    EXPECT_EQ(third.PhysicalAddress(), window + 0x2000);
}

TEST(ContiguousMemory, AFullRangeGivesNullUntilSomethingInItIsFreed)
{
    const ULONG64 window = kPhysicalMemoryBase + 0x2200000;
    const size_t before = kernel::ContiguousMemoryInUse();
    Contiguous second(0x4000, window + 0x4000, window + 0x7FFF);
    std::optional<Contiguous> first;
    first.emplace(0x4000, window, window + 0x7FFF);
    ASSERT_NE(first->Address(), nullptr);
    ASSERT_NE(second.Address(), nullptr);
    EXPECT_EQ(kernel::ContiguousMemoryInUse() - before, 0x8000u);
    EXPECT_EQ(Contiguous(0x1000, window, window + 0x7FFF).Address(), nullptr);

    first.reset();
    Contiguous again(0x4000, window, window + 0x7FFF);
    EXPECT_EQ(again.PhysicalAddress(), window);
}

TEST(ContiguousMemory, OnlyTheMachinesMemoryHasPhysicalAddresses)
{
    Contiguous memory(0x4000, 0, kAnyAddress);
    ASSERT_NE(memory.Address(), nullptr);
    EXPECT_EQ(MmGetPhysicalAddress(static_cast<UCHAR *>(memory.Address()) + 100).QuadPart,
              static_cast<LONGLONG>(memory.PhysicalAddress() + 100));
    int onTheStack = 0;
    EXPECT_EQ(MmGetPhysicalAddress(&onTheStack).QuadPart, 0);
}

TEST(ContiguousMemory, TheNthAllocationCanBeMadeToFail)
{
    kernel::faults::FailContiguousAllocation(2);
    Contiguous first(0x1000, 0, kAnyAddress);
    Contiguous second(0x1000, 0, kAnyAddress);
    Contiguous third(0x1000, 0, kAnyAddress);
    kernel::faults::Reset();
    EXPECT_NE(first.Address(), nullptr);
    EXPECT_EQ(second.Address(), nullptr);
    EXPECT_NE(third.Address(), nullptr);
}

TEST(Dma, ADevicePluggedIntoTheBusReachesTheMemoryAtItsPhysicalAddressOnly)
{
    Contiguous memory(0x2000, 0, kAnyAddress);
    ASSERT_NE(memory.Address(), nullptr);
    auto *kernelBytes = static_cast<UCHAR *>(memory.Address());
    std::memset(kernelBytes, 0x5A, 0x2000);

    FakeBusDevice device;
    EXPECT_EQ(device.Dma(), nullptr);
    kernel::PciBus::Root().Attach(device);
    kernel::DmaPort *dma = device.Dma();
    ASSERT_NE(dma, nullptr);

    std::vector<UCHAR> seen(0x2000);
    ASSERT_TRUE(dma->Read(memory.PhysicalAddress(), seen.data(), seen.size()));
    EXPECT_EQ(seen, std::vector<UCHAR>(0x2000, 0x5A));
    std::vector<UCHAR> written(0x1000, 0xC3);
    ASSERT_TRUE(dma->Write(memory.PhysicalAddress() + 0x1000, written.data(), written.size()));
    EXPECT_EQ(kernelBytes[0xFFF], 0x5A);
    EXPECT_EQ(kernelBytes[0x1000], 0xC3);

    EXPECT_FALSE(dma->Read(kMemoryEnd - 0x10, seen.data(), 0x20)) << "runs past the memory";
    EXPECT_FALSE(dma->Read(reinterpret_cast<ULONG_PTR>(kernelBytes), seen.data(), 0x10))
        << "a kernel address means nothing on the bus";

    kernel::PciBus::Root().Detach(device);
    EXPECT_EQ(device.Dma(), nullptr);
}

TEST(Mdl, DescribesItsBufferPageByPageAndIsMappedInSystemSpaceAlready)
{
    Contiguous memory(0x4000, 0, kAnyAddress);
    ASSERT_NE(memory.Address(), nullptr);
    UCHAR *start = static_cast<UCHAR *>(memory.Address()) + 100;
    PMDL mdl = IoAllocateMdl(start, 5000, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(mdl->StartVa, memory.Address());
    EXPECT_EQ(mdl->ByteOffset, 100u);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 5000u);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), start);
    EXPECT_EQ(MmGetMdlPfnArray(mdl)[0], memory.PhysicalAddress() >> PAGE_SHIFT);
    EXPECT_EQ(MmGetMdlPfnArray(mdl)[1], (memory.PhysicalAddress() >> PAGE_SHIFT) + 1);
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority), start);
    MmUnmapLockedPages(start, mdl);
    IoFreeMdl(mdl);

    EXPECT_EQ(IoAllocateMdl(start, 0, FALSE, FALSE, nullptr), nullptr);
    kernel::faults::FailMdlAllocation(1);
    EXPECT_EQ(IoAllocateMdl(start, 5000, FALSE, FALSE, nullptr), nullptr);
    kernel::faults::Reset();
}

// A 16 KB buffer with its MDL, as a driver keeps a channel buffer.
class UserMapping : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(memory.Address(), nullptr);
        mdl = IoAllocateMdl(memory.Address(), kBytes, FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        baseline = UserMappedPhysicalMemory();
    }
    void TearDown() override { IoFreeMdl(mdl); }

    static constexpr ULONG kBytes = 0x4000;
    Contiguous memory{kBytes, 0, kAnyAddress};
    PMDL mdl = nullptr;
    size_t baseline = 0;
};

TEST_F(UserMapping, MapsTheBufferIntoTheCurrentProcessSoBothSidesSeeTheSameBytes)
{
    kernel::LocalProcessCaller process;
    kernel::CallerScope inProcess(process);
    auto *user =
        static_cast<UCHAR *>(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
    ASSERT_NE(user, nullptr);
    EXPECT_NE(user, memory.Address()) << "a mapping of its own, not the kernel's address";
    EXPECT_EQ(UserMappedPhysicalMemory() - baseline, kBytes);

    user[10] = 0x42;
    EXPECT_EQ(static_cast<UCHAR *>(memory.Address())[10], 0x42);
    static_cast<UCHAR *>(memory.Address())[kBytes - 1] = 0x24;
    EXPECT_EQ(user[kBytes - 1], 0x24);

    MmUnmapLockedPages(user, mdl);
    EXPECT_EQ(UserMappedPhysicalMemory(), baseline);
}

TEST_F(UserMapping, AMappingThatCannotBeMadeRaisesAnExceptionTheDriverCatches)
{
    kernel::LocalProcessCaller process;
    const struct {
        const char *name;
        kernel::Caller *caller;
        unsigned failingMapping;
    } cases[] = {
        {"the system process has no user space", &kernel::SystemProcess(), 0},
        {"the process runs out of address space", &process, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kernel::CallerScope inProcess(*c.caller);
        kernel::faults::FailUserMapping(c.failingMapping);
        NTSTATUS status = STATUS_SUCCESS;
        PVOID user = nullptr;
        __try {
            user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
            status = STATUS_UNSUCCESSFUL;
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            status = GetExceptionCode();
        }
        kernel::faults::Reset();
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(user, nullptr);
        EXPECT_EQ(UserMappedPhysicalMemory(), baseline);
    }
}

TEST_F(UserMapping, AProcessThatEndsTakesItsMappingsWithIt)
{
    {
        kernel::LocalProcessCaller process;
        kernel::CallerScope inProcess(process);
        ASSERT_NE(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority), nullptr);
        EXPECT_EQ(UserMappedPhysicalMemory() - baseline, kBytes);
    }
    EXPECT_EQ(UserMappedPhysicalMemory(), baseline);
}

using UserMappingDeathTest = UserMapping;

TEST_F(UserMappingDeathTest, UnmappingInAProcessThatDidNotMapStopsTheKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kernel::LocalProcessCaller mapping;
    kernel::LocalProcessCaller other(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(::getpid()) + 1));
    PVOID user;
    {
        kernel::CallerScope inProcess(mapping);
        user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    }
    EXPECT_DEATH(
        {
            kernel::CallerScope inOther(other);
            MmUnmapLockedPages(user, mdl);
        },
        "has no 16384-byte mapping");
}

TEST(StructuredExceptions, ARaisedStatusReachesTheHandlerAndSkipsTheRestOfTheBlock)
{
    NTSTATUS status = STATUS_SUCCESS;
    bool after = false;
    __try {
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
        after = true;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    EXPECT_EQ(status, STATUS_ACCESS_VIOLATION);
    EXPECT_FALSE(after);
}

TEST(ProcessProbe, FindsEveryByteForItsAccessOrFailsWithAccessViolation)
{
    UserPages pages;
    Contiguous kernelMemory(0x1000, 0, kAnyAddress);
    kernel::LocalProcessCaller process;
    auto *wrapping = reinterpret_cast<void *>(std::numeric_limits<uintptr_t>::max() - 0xF);
    using kernel::UserAccess;
    const struct {
        const char *name;
        kernel::Caller *caller;
        void *address;
        size_t length;
        UserAccess access;
        NTSTATUS status;
    } cases[] = {
        {"writable page for write", &process, pages.Writable(), UserPages::kPage, UserAccess::Write, STATUS_SUCCESS},
        {"writable page for read", &process, pages.Writable(), UserPages::kPage, UserAccess::Read, STATUS_SUCCESS},
        {"read-only page for read", &process, pages.ReadOnly(), 16, UserAccess::Read, STATUS_SUCCESS},
        {"read-only page for write", &process, pages.ReadOnly(), 16, UserAccess::Write, STATUS_ACCESS_VIOLATION},
        {"page that is not there", &process, pages.Missing(), 16, UserAccess::Read, STATUS_ACCESS_VIOLATION},
        {"runs into a page that is not there", &process, pages.Missing() - 8, 16, UserAccess::Write,
         STATUS_ACCESS_VIOLATION},
        {"null pointer", &process, nullptr, 16, UserAccess::Read, STATUS_ACCESS_VIOLATION},
        {"range that wraps around", &process, wrapping, 0x20, UserAccess::Read, STATUS_ACCESS_VIOLATION},
        {"the kernel's own memory", &process, kernelMemory.Address(), 16, UserAccess::Read, STATUS_ACCESS_VIOLATION},
        {"any buffer in the system process", &kernel::SystemProcess(), pages.Writable(), 16, UserAccess::Read,
         STATUS_ACCESS_VIOLATION},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<kernel::LockedUserBuffer> locked;
        EXPECT_EQ(c.caller->LockUserBuffer(c.address, c.length, c.access, locked), c.status);
        if (c.status == STATUS_SUCCESS) {
            ASSERT_NE(locked, nullptr);
            EXPECT_EQ(locked->KernelAddress(), c.address) << "in its own process the kernel uses the user's address";
        } else {
            EXPECT_EQ(locked, nullptr);
        }
    }
}

} // namespace
