// I/O space: mappings of device regions, the register accessors that reach the device through
// them, barriers attributed to the write they order, and injected mapping failures.
#include "FakeBusDevice.h"

#include <kernel/FaultInjection.h>
#include <kernel/PciBus.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <thread>

namespace {

// The first region ends short of a page, so a gap lies between it and the second.
constexpr ULONG kRegion0Length = 0x1800;
constexpr ULONG kRegion1Length = 0x100;

class KernelIoSpace : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernel::ResourceList resources = kernel::PciBus::Root().Attach(bus);
        for (int region = 0; region < 2; ++region) {
            ASSERT_TRUE(resources.at(region).has_value());
            start[region] = resources[region]->u.Memory.Start.QuadPart;
        }
    }

    void TearDown() override
    {
        kernel::faults::Reset();
        kernel::PciBus::Root().Detach(bus);
    }

    PUCHAR Map(ULONG region, ULONG offset, SIZE_T length)
    {
        PHYSICAL_ADDRESS address;
        address.QuadPart = start[region] + offset;
        return static_cast<PUCHAR>(MmMapIoSpaceEx(address, length, PAGE_READWRITE | PAGE_NOCACHE));
    }

    FakeBusDevice bus{{kRegion0Length, kRegion1Length}};
    LONGLONG start[2] = {};
};

using KernelIoSpaceDeathTest = KernelIoSpace;

void WriteAt(PUCHAR address, ULONG width, const UCHAR *bytes)
{
    switch (width) {
    case 1: WRITE_REGISTER_UCHAR(address, bytes[0]); break;
    case 2: {
        USHORT value;
        std::memcpy(&value, bytes, sizeof(value));
        WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT *>(address), value);
        break;
    }
    case 4: {
        ULONG value;
        std::memcpy(&value, bytes, sizeof(value));
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG *>(address), value);
        break;
    }
    default: {
        REGISTER_M128 value;
        std::memcpy(&value, bytes, sizeof(value));
        WRITE_REGISTER_M128(reinterpret_cast<volatile REGISTER_M128 *>(address), value);
        break;
    }
    }
}

void ReadAt(PUCHAR address, ULONG width, UCHAR *bytes)
{
    switch (width) {
    case 1: bytes[0] = READ_REGISTER_UCHAR(address); break;
    case 2: {
        USHORT value = READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT *>(address));
        std::memcpy(bytes, &value, sizeof(value));
        break;
    }
    case 4: {
        ULONG value = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG *>(address));
        std::memcpy(bytes, &value, sizeof(value));
        break;
    }
    default: {
        REGISTER_M128 value = READ_REGISTER_M128(reinterpret_cast<volatile REGISTER_M128 *>(address));
        std::memcpy(bytes, &value, sizeof(value));
        break;
    }
    }
}

struct AccessCase {
    const char *name;
    ULONG region;
    ULONG mapOffset;    // where the mapping starts inside the region
    ULONG accessOffset; // of the access inside the mapping
    ULONG width;
};

TEST_F(KernelIoSpace, AccessorsReachTheDeviceAtTheirRegionOffsetAndWidth)
{
    const AccessCase cases[] = {
        {"byte", 0, 0, 0x3, 1},
        {"word", 0, 0, 0x6, 2},
        {"dword", 0, 0, 0x8, 4},
        {"16 bytes", 0, 0, 0x10, 16},
        {"last dword of the region", 0, 0, kRegion0Length - 4, 4},
        {"dword through a mapping that starts inside the region", 0, 0x1000, 0x24, 4},
        {"16 bytes in the second region", 1, 0, 0x20, 16},
    };
    for (const AccessCase &c : cases) {
        SCOPED_TRACE(c.name);
        ULONG length = (c.region == 0 ? kRegion0Length : kRegion1Length) - c.mapOffset;
        PUCHAR base = Map(c.region, c.mapOffset, length);
        ASSERT_NE(base, nullptr);
        const ULONG deviceOffset = c.mapOffset + c.accessOffset;
        UCHAR written[16], stored[16], read[16] = {};
        for (UCHAR i = 0; i < 16; ++i) {
            written[i] = static_cast<UCHAR>(0xA0 + i);
            stored[i] = static_cast<UCHAR>(0x30 + i);
        }

        bus.ClearLog();
        WriteAt(base + c.accessOffset, c.width, written);
        bus.Poke(c.region, deviceOffset, stored, c.width);
        ReadAt(base + c.accessOffset, c.width, read);

        std::vector<RegisterAccess> accesses = bus.Accesses();
        ASSERT_EQ(accesses.size(), 2u);
        const RegisterAccess &write = accesses[0], &readAccess = accesses[1];
        EXPECT_EQ(write.kind, RegisterAccess::Write);
        EXPECT_EQ(readAccess.kind, RegisterAccess::Read);
        for (const RegisterAccess &access : accesses) {
            EXPECT_EQ(access.region, c.region);
            EXPECT_EQ(access.offset, deviceOffset);
            EXPECT_EQ(access.width, c.width);
        }
        EXPECT_EQ(std::memcmp(write.bytes.data(), written, c.width), 0);
        EXPECT_EQ(std::memcmp(read, stored, c.width), 0);
        MmUnmapIoSpace(base, length);
    }
}

TEST_F(KernelIoSpace, BufferReadIsOneByteAccessPerByte)
{
    PUCHAR base = Map(0, 0, kRegion0Length);
    ASSERT_NE(base, nullptr);
    const UCHAR stored[5] = {'V', 'x', '-', '2', '5'};
    bus.Poke(0, 0x41, stored, sizeof(stored));
    bus.ClearLog();

    UCHAR read[5] = {};
    READ_REGISTER_BUFFER_UCHAR(base + 0x41, read, sizeof(read));

    EXPECT_EQ(std::memcmp(read, stored, sizeof(read)), 0);
    std::vector<RegisterAccess> accesses = bus.Accesses();
    ASSERT_EQ(accesses.size(), sizeof(read));
    for (ULONG i = 0; i < accesses.size(); ++i) {
        EXPECT_EQ(accesses[i].offset, 0x41 + i);
        EXPECT_EQ(accesses[i].width, 1u);
    }
    MmUnmapIoSpace(base, kRegion0Length);
}

struct MappingCase {
    const char *name;
    std::optional<ULONG> region; // none: an address where no device is
    ULONG offset;
    SIZE_T length;
    bool maps;
};

TEST_F(KernelIoSpace, MappingsStayInsideOneDeviceRegion)
{
    const MappingCase cases[] = {
        {"the whole first region", 0, 0, kRegion0Length, true},
        {"the tail of the second region", 1, 0x80, 0x80, true},
        {"one byte past the region's end", 0, 0, kRegion0Length + 1, false},
        {"in the gap after the first region", 0, kRegion0Length, 4, false},
        {"zero bytes", 0, 0, 0, false},
        {"where no device is", std::nullopt, 0, 4, false},
    };
    for (const MappingCase &c : cases) {
        SCOPED_TRACE(c.name);
        PUCHAR base;
        if (c.region) {
            base = Map(*c.region, c.offset, c.length);
        } else {
            PHYSICAL_ADDRESS nowhere;
            nowhere.QuadPart = 0x10000;
            base = static_cast<PUCHAR>(MmMapIoSpaceEx(nowhere, c.length, PAGE_READWRITE | PAGE_NOCACHE));
        }
        EXPECT_EQ(base != nullptr, c.maps);
        if (base != nullptr) {
            MmUnmapIoSpace(base, c.length);
        }
    }
}

struct BarrierCase {
    const char *name;
    // w: write, r: read, b: barrier on this thread, B: barrier on another thread
    const char *steps;
    std::vector<int> orderedWrites; // which writes (counting from 1) a barrier reported
};

TEST_F(KernelIoSpace, BarrierIsReportedForTheLastWriteOfItsThreadOnly)
{
    const BarrierCase cases[] = {
        {"barrier after a write", "wb", {1}},
        {"read between the write and the barrier", "wrb", {}},
        {"two writes, then a barrier", "wwb", {2}},
        {"a second barrier", "wbb", {1}},
        {"barrier after each write", "wbwb", {1, 2}},
        {"write after a read", "rwb", {1}},
        {"barrier without a write", "b", {}},
        {"barrier on another thread", "wB", {}},
        {"another thread's barrier, then this thread's", "wBb", {1}},
    };
    PUCHAR base = Map(0, 0, kRegion0Length);
    ASSERT_NE(base, nullptr);
    auto *reg = reinterpret_cast<volatile ULONG *>(base + 0x40);
    // Start every case with no write pending on either thread.
    KeMemoryBarrier();
    for (const BarrierCase &c : cases) {
        SCOPED_TRACE(c.name);
        bus.ClearLog();
        std::vector<kernel::AccessId> writes;
        for (const char *step = c.steps; *step != 0; ++step) {
            switch (*step) {
            case 'w':
                WRITE_REGISTER_ULONG(reg, 0x1234);
                writes.push_back(bus.Accesses().back().id);
                break;
            case 'r': READ_REGISTER_ULONG(reg); break;
            case 'b': KeMemoryBarrier(); break;
            default: std::thread([] { KeMemoryBarrier(); }).join(); break;
            }
        }
        std::vector<kernel::AccessId> expected;
        for (int write : c.orderedWrites) {
            expected.push_back(writes.at(write - 1));
        }
        EXPECT_EQ(bus.Barriers(), expected);
        KeMemoryBarrier();
    }
    MmUnmapIoSpace(base, kRegion0Length);
}

// A barrier after the device of the thread's last write left the bus must not reach that
// device: its owner may already have destroyed it.
TEST_F(KernelIoSpace, BarrierAfterTheDeviceIsUnpluggedReachesNoDevice)
{
    PUCHAR base = Map(0, 0, 0x100);
    ASSERT_NE(base, nullptr);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG *>(base), 1);
    MmUnmapIoSpace(base, 0x100);
    kernel::PciBus::Root().Detach(bus);

    KeMemoryBarrier();
    EXPECT_TRUE(bus.Barriers().empty());
}

TEST_F(KernelIoSpace, InjectedFaultsFailTheNextMappingsUntilReset)
{
    kernel::faults::FailIoSpaceMappings(2);
    EXPECT_EQ(Map(0, 0, 0x100), nullptr);
    EXPECT_EQ(Map(0, 0, 0x100), nullptr);
    PUCHAR base = Map(0, 0, 0x100);
    EXPECT_NE(base, nullptr) << "only the given number of mappings fail";
    if (base != nullptr) {
        MmUnmapIoSpace(base, 0x100);
    }

    kernel::faults::FailIoSpaceMappings(1);
    kernel::faults::Reset();
    base = Map(0, 0, 0x100);
    EXPECT_NE(base, nullptr);
    if (base != nullptr) {
        MmUnmapIoSpace(base, 0x100);
    }
}

TEST_F(KernelIoSpaceDeathTest, AccessOutsideAMappingStopsTheKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *stop = "kernel stop: register access of 4 bytes at .* outside mapped I/O space";
    ULONG plainMemory = 0;
    EXPECT_DEATH(READ_REGISTER_ULONG(&plainMemory), stop);

    PUCHAR base = Map(0, 0, 0x100);
    ASSERT_NE(base, nullptr);
    EXPECT_DEATH(WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG *>(base + 0x100 - 2), 0), stop)
        << "an access that straddles the mapping's end";
    MmUnmapIoSpace(base, 0x100);
    EXPECT_DEATH(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG *>(base)), stop) << "after unmapping";
}

TEST_F(KernelIoSpaceDeathTest, UnmappingAWrongLengthStopsTheKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PUCHAR base = Map(0, 0, 0x100);
    ASSERT_NE(base, nullptr);
    EXPECT_DEATH(MmUnmapIoSpace(base, 0x80), "kernel stop: MmUnmapIoSpace\\(.*, 128\\) does not match a mapping");
    MmUnmapIoSpace(base, 0x100);
}

} // namespace
