#include "DriverWorld.h"
#include "ProcessMappings.h"
#include "UserPages.h"

#include <Driver.h>
#include <VexloPublic.h>
#include <VexloRegisters.h>
#include <kernel/FaultInjection.h>
#include <kernel/PhysicalMemory.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace {

using hardware::Direction;
using hardware::RegisterAccess;

constexpr ULONG kBufferSize = VEXLO_CHANNEL_BUFFER_SIZE;
constexpr ULONG kChannels = VEXLO_CHANNELS_PER_DIRECTION;
constexpr size_t kAllBuffers = 2ull * kChannels * kBufferSize;
constexpr ULONG kTableSize = sizeof(BUFFER_ADDRESS_TABLE);

HANDLE OtherProcessId(ULONG_PTR offset)
{
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(::getpid()) + offset);
}

struct DirectionCase {
    const char *name;
    Direction direction;
    ULONG mapCode;
};

const DirectionCase kDirections[] = {
    {"playback", Direction::Playback, IOCTL_MAP_PLAYBACK_BUFFERS},
    {"record", Direction::Record, IOCTL_MAP_RECORD_BUFFERS},
};

const KRM_CHANNEL_BUFFER &BufferOf(PDEVICE_CONTEXT context, const DirectionCase &direction, ULONG channel)
{
    return direction.direction == Direction::Record ? context->RecordBuffers[channel]
                                                    : context->PlaybackBuffers[channel];
}

ULONG64 PhysicalOf(const KRM_CHANNEL_BUFFER &buffer)
{
    return static_cast<ULONG64>(buffer.Physical.QuadPart);
}

bool Complete(const BUFFER_ADDRESS_TABLE &table)
{
    return std::all_of(std::begin(table.address), std::end(table.address), [](ULONG64 a) { return a != 0; });
}

bool Same(const BUFFER_ADDRESS_TABLE &a, const BUFFER_ADDRESS_TABLE &b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

BUFFER_ADDRESS_TABLE Sentinel()
{
    BUFFER_ADDRESS_TABLE table;
    std::memset(&table, 0xEE, sizeof(table));
    return table;
}

// Word k of the pattern that one side writes into a channel's buffer in one round; every buffer
// and round gets words of its own, so a mix-up of buffers shows.
uint32_t PatternWord(int round, const DirectionCase &direction, ULONG channel, ULONG k)
{
    return static_cast<uint32_t>(round) << 30 | (direction.direction == Direction::Record ? 1u << 29 : 0) |
           channel << 16 | k;
}

std::vector<uint32_t> Pattern(int round, const DirectionCase &direction, ULONG channel)
{
    std::vector<uint32_t> words(kBufferSize / sizeof(uint32_t));
    for (ULONG k = 0; k < words.size(); ++k) {
        words[k] = PatternWord(round, direction, channel, k);
    }
    return words;
}

class Buffers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(world.Start(), STATUS_SUCCESS);
        file = world.Open();
        ASSERT_NE(file, nullptr);
        baseline = UserMappedPhysicalMemory();
    }

    PDEVICE_CONTEXT Context() { return DeviceGetContext(world.node->Device()); }

    kernel::IoResult Map(ULONG code, BUFFER_ADDRESS_TABLE &table, kernel::Caller &caller)
    {
        return file->DeviceIoControl(caller, code, nullptr, 0, &table, kTableSize);
    }

    kernel::IoResult Unmap(kernel::Caller &caller)
    {
        return file->DeviceIoControl(caller, IOCTL_UNMAP_BUFFERS, nullptr, 0, nullptr, 0);
    }

    // Bytes of channel buffers this process has mapped since the test began.
    size_t NewlyMapped() { return UserMappedPhysicalMemory() - baseline; }

    DriverWorld world;
    std::unique_ptr<kernel::FileHandle> file;
    size_t baseline = 0;
    // Ends before the handle and the driver, taking the mappings it holds with it; a process
    // still mapping the buffers when the driver unloads stops the kernel.
    kernel::LocalProcessCaller secondProcess{OtherProcessId(1)};
};

TEST_F(Buffers, EachBufferIsContiguousBelow4GbInsideOne256KbWindowZeroedAndDescribedByItsMdl)
{
    PDEVICE_CONTEXT context = Context();
    std::vector<ULONG64> starts;
    std::vector<UCHAR> contents(kBufferSize);
    for (const DirectionCase &direction : kDirections) {
        for (ULONG i = 0; i < kChannels; ++i) {
            SCOPED_TRACE(testing::Message() << direction.name << " " << i);
            const KRM_CHANNEL_BUFFER &buffer = BufferOf(context, direction, i);
            ULONG64 physical = PhysicalOf(buffer);
            EXPECT_EQ(buffer.Size, kBufferSize);
            EXPECT_LE(physical + kBufferSize - 1, 0xFFFFFFFFull);
            EXPECT_EQ(physical / 0x40000, (physical + kBufferSize - 1) / 0x40000);
            EXPECT_EQ(static_cast<ULONG64>(MmGetPhysicalAddress(buffer.Address).QuadPart), physical);

            ASSERT_NE(buffer.Mdl, nullptr);
            EXPECT_EQ(MmGetMdlVirtualAddress(buffer.Mdl), buffer.Address);
            EXPECT_EQ(MmGetMdlByteCount(buffer.Mdl), kBufferSize);
            for (ULONG page = 0; page < kBufferSize / PAGE_SIZE; ++page) {
                EXPECT_EQ(MmGetMdlPfnArray(buffer.Mdl)[page], (physical >> PAGE_SHIFT) + page);
            }

            ASSERT_TRUE(world.device.ReadMemory(physical, contents.data(), kBufferSize));
            EXPECT_TRUE(std::all_of(contents.begin(), contents.end(), [](UCHAR b) { return b == 0; }));
            starts.push_back(physical);
        }
    }
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(
        std::adjacent_find(starts.begin(), starts.end(), [](ULONG64 a, ULONG64 b) { return b - a < kBufferSize; }),
        starts.end())
        << "no two buffers overlap";
    EXPECT_EQ(world.node->AlignmentRequirement(), static_cast<ULONG>(FILE_OCTA_ALIGNMENT));
}

TEST_F(Buffers, PowerUpProbesTheMaskThenStoresEveryBaseEntryAndDescriptorWithoutBarriers)
{
    PDEVICE_CONTEXT context = Context();
    auto accesses = world.device.Log().Entries();
    auto writes = world.device.Log().Writes();
    ASSERT_GT(writes.size(), 1u + 3 * 2 * kChannels);

    EXPECT_EQ(writes[0].region, static_cast<uint32_t>(KRM_REGION_BASE));
    EXPECT_EQ(writes[0].offset, static_cast<uint32_t>(KRM_PLAYBACK_BASE));
    EXPECT_EQ(writes[0].Value(), static_cast<uint32_t>(KRM_ADDRESS_MASK_PROBE));
    EXPECT_TRUE(writes[0].barrierAfter);
    auto probe =
        std::find_if(accesses.begin(), accesses.end(), [&](const RegisterAccess &a) { return a.id == writes[0].id; });
    ASSERT_NE(probe + 1, accesses.end());
    EXPECT_EQ((probe + 1)->kind, RegisterAccess::Kind::Read);
    EXPECT_EQ((probe + 1)->offset, static_cast<uint32_t>(KRM_PLAYBACK_BASE));
    EXPECT_EQ((probe + 1)->Value(), 0xFFFC0000u);
    EXPECT_EQ(context->AddressMask, 0xFFFC0000u);

    struct Expected {
        uint32_t region;
        uint32_t offset;
        uint32_t value;
    };
    std::vector<Expected> expected;
    const ULONG baseTables[] = {KRM_PLAYBACK_BASE, KRM_RECORD_BASE};
    const ULONG descriptorTables[] = {KRM_PLAYBACK_DESC, KRM_RECORD_DESC};
    for (int d = 0; d < 2; ++d) {
        for (ULONG i = 0; i < kChannels; ++i) {
            ULONG low = static_cast<ULONG>(PhysicalOf(BufferOf(context, kDirections[d], i)));
            expected.push_back({KRM_REGION_BASE, baseTables[d] + 8 * i, low & 0xFFFC0000u});
            expected.push_back({KRM_REGION_BASE, baseTables[d] + 8 * i + 4, 0});
        }
    }
    for (int d = 0; d < 2; ++d) {
        for (ULONG i = 0; i < kChannels; ++i) {
            ULONG low = static_cast<ULONG>(PhysicalOf(BufferOf(context, kDirections[d], i)));
            expected.push_back(
                {KRM_REGION_CONFIG, descriptorTables[d] + 4 * i, (low & 0x3FFFFu) | i << 18 | (d == 1 ? 1u << 26 : 0)});
        }
    }
    for (size_t n = 0; n < expected.size(); ++n) {
        const RegisterAccess &write = writes[1 + n];
        SCOPED_TRACE(testing::Message() << "table write " << n);
        EXPECT_EQ(write.region, expected[n].region);
        EXPECT_EQ(write.offset, expected[n].offset);
        EXPECT_EQ(write.width, 4u);
        EXPECT_EQ(write.Value(), expected[n].value);
        EXPECT_FALSE(write.barrierAfter);
    }
    const RegisterAccess &afterTables = writes[1 + expected.size()];
    EXPECT_EQ(afterTables.region, static_cast<uint32_t>(KRM_REGION_CONFIG));
    EXPECT_EQ(afterTables.offset, static_cast<uint32_t>(KRM_CFG_CONTROL)) << "the settings follow the tables";
}

TEST_F(Buffers, EveryPowerUpDescribesTheSameBuffersAgainAndMappingsOutliveIt)
{
    PDEVICE_CONTEXT context = Context();
    BUFFER_ADDRESS_TABLE table{};
    ASSERT_EQ(Map(IOCTL_MAP_RECORD_BUFFERS, table, world.caller).status, STATUS_SUCCESS);
    ULONG64 physical = PhysicalOf(context->RecordBuffers[7]);

    ASSERT_EQ(world.node->PowerDown(), STATUS_SUCCESS);
    EXPECT_FALSE(world.device.ChannelBufferAddress(Direction::Record, 7).has_value())
        << "the tables went with the power";
    ASSERT_EQ(world.node->PowerUp(), STATUS_SUCCESS);

    EXPECT_EQ(PhysicalOf(context->RecordBuffers[7]), physical);
    for (const DirectionCase &direction : kDirections) {
        for (ULONG i = 0; i < kChannels; ++i) {
            EXPECT_EQ(world.device.ChannelBufferAddress(direction.direction, i),
                      std::optional<uint64_t>(PhysicalOf(BufferOf(context, direction, i))))
                << direction.name << " " << i;
        }
    }
    const uint32_t word = 0x600DF00D;
    std::memcpy(reinterpret_cast<void *>(table.address[7]), &word, sizeof(word));
    uint32_t seen = 0;
    ASSERT_TRUE(world.device.ReadMemory(physical, &seen, sizeof(seen)));
    EXPECT_EQ(seen, word);
}

TEST_F(Buffers, ChannelTablesAreLeftAloneOnceTheDeviceIsRemoved)
{
    world.node->SurpriseRemove();
    world.device.Log().Clear();
    ProgramChannelTables(Context());
    EXPECT_TRUE(world.device.Log().Entries().empty());
}

TEST_F(Buffers, WhatAProcessWritesTheDeviceReadsAtTheAddressItDecodesAndTheOtherWayRound)
{
    PDEVICE_CONTEXT context = Context();
    BUFFER_ADDRESS_TABLE tables[2] = {};
    for (int d = 1; d >= 0; --d) { // record first, as the plug-in asks
        kernel::IoResult result = Map(kDirections[d].mapCode, tables[d], world.caller);
        ASSERT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, kTableSize);
        ASSERT_TRUE(Complete(tables[d]));
    }

    // The process writes every buffer first, so a buffer another channel also reaches shows.
    for (int d = 0; d < 2; ++d) {
        for (ULONG i = 0; i < kChannels; ++i) {
            std::vector<uint32_t> words = Pattern(0, kDirections[d], i);
            std::memcpy(reinterpret_cast<void *>(tables[d].address[i]), words.data(), kBufferSize);
        }
    }
    std::vector<uint32_t> seen(kBufferSize / sizeof(uint32_t));
    for (int d = 0; d < 2; ++d) {
        for (ULONG i = 0; i < kChannels; ++i) {
            SCOPED_TRACE(testing::Message() << kDirections[d].name << " " << i);
            std::optional<uint64_t> physical = world.device.ChannelBufferAddress(kDirections[d].direction, i);
            ASSERT_TRUE(physical.has_value());
            EXPECT_EQ(*physical, PhysicalOf(BufferOf(context, kDirections[d], i)));
            ASSERT_TRUE(world.device.ReadMemory(*physical, seen.data(), kBufferSize));
            EXPECT_TRUE(seen == Pattern(0, kDirections[d], i)) << "the device reads what the process wrote";
            std::vector<uint32_t> words = Pattern(1, kDirections[d], i);
            ASSERT_TRUE(world.device.WriteMemory(*physical, words.data(), kBufferSize));
        }
    }
    for (int d = 0; d < 2; ++d) {
        for (ULONG i = 0; i < kChannels; ++i) {
            SCOPED_TRACE(testing::Message() << kDirections[d].name << " " << i);
            std::vector<uint32_t> words = Pattern(1, kDirections[d], i);
            EXPECT_EQ(std::memcmp(reinterpret_cast<void *>(tables[d].address[i]), words.data(), kBufferSize), 0)
                << "the process reads what the device wrote";
        }
    }
}

TEST(BufferAddressMask, EveryChannelDecodesToItsOwnBufferWhateverMaskTheDeviceHas)
{
    for (uint32_t mask : {0xFFFC0000u, 0xFFFFC000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(testing::Message() << std::hex << mask);
        hardware::DeviceDescription description = hardware::DefaultDeviceDescription();
        description.addressMask = mask;
        DriverWorld world(description);
        ASSERT_EQ(world.Start(), STATUS_SUCCESS);
        PDEVICE_CONTEXT context = DeviceGetContext(world.node->Device());
        EXPECT_EQ(context->AddressMask, mask & KRM_ADDRESS_MASK_PROBE);
        for (const DirectionCase &direction : kDirections) {
            for (ULONG i = 0; i < kChannels; ++i) {
                EXPECT_EQ(world.device.ChannelBufferAddress(direction.direction, i),
                          std::optional<uint64_t>(PhysicalOf(BufferOf(context, direction, i))))
                    << direction.name << " " << i;
            }
        }
    }
}

TEST(BufferLifetime, BuffersGoWithTheDeviceAndAreZeroedWhenAllocatedAgain)
{
    const size_t before = kernel::ContiguousMemoryInUse();
    std::set<ULONG64> dirtied;
    {
        DriverWorld first;
        ASSERT_EQ(first.Start(), STATUS_SUCCESS);
        EXPECT_EQ(kernel::ContiguousMemoryInUse() - before, kAllBuffers);
        PDEVICE_CONTEXT context = DeviceGetContext(first.node->Device());
        std::vector<UCHAR> dirt(kBufferSize, 0xA5);
        for (const DirectionCase &direction : kDirections) {
            for (ULONG i = 0; i < kChannels; ++i) {
                ULONG64 physical = PhysicalOf(BufferOf(context, direction, i));
                ASSERT_TRUE(first.device.WriteMemory(physical, dirt.data(), kBufferSize));
                dirtied.insert(physical);
            }
        }
    }
    EXPECT_EQ(kernel::ContiguousMemoryInUse(), before);

    DriverWorld second;
    ASSERT_EQ(second.Start(), STATUS_SUCCESS);
    PDEVICE_CONTEXT context = DeviceGetContext(second.node->Device());
    std::vector<UCHAR> contents(kBufferSize);
    size_t reused = 0;
    for (const DirectionCase &direction : kDirections) {
        for (ULONG i = 0; i < kChannels; ++i) {
            ULONG64 physical = PhysicalOf(BufferOf(context, direction, i));
            reused += dirtied.count(physical);
            ASSERT_TRUE(second.device.ReadMemory(physical, contents.data(), kBufferSize));
            EXPECT_TRUE(std::all_of(contents.begin(), contents.end(), [](UCHAR b) { return b == 0; }))
                << direction.name << " " << i;
        }
    }
    EXPECT_GT(reused, 0u) << "the second device got memory that the first one had dirtied";
}

TEST_F(Buffers, TwoMapsFromOneProcessReturnTheSameTableAndMapNothingNew)
{
    BUFFER_ADDRESS_TABLE first{};
    ASSERT_EQ(Map(IOCTL_MAP_RECORD_BUFFERS, first, world.caller).status, STATUS_SUCCESS);
    ASSERT_TRUE(Complete(first));
    EXPECT_EQ(NewlyMapped(), kAllBuffers) << "the first map maps both directions, one mapping per buffer";

    BUFFER_ADDRESS_TABLE again = Sentinel();
    ASSERT_EQ(Map(IOCTL_MAP_RECORD_BUFFERS, again, world.caller).status, STATUS_SUCCESS);
    EXPECT_TRUE(Same(again, first));
    BUFFER_ADDRESS_TABLE playback = Sentinel();
    ASSERT_EQ(Map(IOCTL_MAP_PLAYBACK_BUFFERS, playback, world.caller).status, STATUS_SUCCESS);
    ASSERT_TRUE(Complete(playback));
    EXPECT_EQ(NewlyMapped(), kAllBuffers);

    std::set<ULONG64> addresses(std::begin(first.address), std::end(first.address));
    addresses.insert(std::begin(playback.address), std::end(playback.address));
    EXPECT_EQ(addresses.size(), 2 * kChannels) << "every buffer has a mapping of its own";
}

TEST_F(Buffers, ASecondProcessGetsTheFirstProcessesTableAndNeitherMapsNorUnmaps)
{
    BUFFER_ADDRESS_TABLE first{};
    ASSERT_EQ(Map(IOCTL_MAP_RECORD_BUFFERS, first, world.caller).status, STATUS_SUCCESS);

    BUFFER_ADDRESS_TABLE second = Sentinel();
    kernel::IoResult result = Map(IOCTL_MAP_RECORD_BUFFERS, second, secondProcess);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, kTableSize);
    EXPECT_TRUE(Same(second, first));

    result = Unmap(secondProcess);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 1u);
    EXPECT_EQ(NewlyMapped(), kAllBuffers) << "the mappings stay with their process";
    BUFFER_ADDRESS_TABLE still{};
    ASSERT_EQ(Map(IOCTL_MAP_RECORD_BUFFERS, still, world.caller).status, STATUS_SUCCESS);
    EXPECT_TRUE(Same(still, first));
}

TEST_F(Buffers, UnmapWithoutMappingsSucceedsFromAnyProcess)
{
    for (kernel::Caller *caller :
         {static_cast<kernel::Caller *>(&world.caller), static_cast<kernel::Caller *>(&secondProcess)}) {
        kernel::IoResult result = Unmap(*caller);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, 1u);
    }
    EXPECT_EQ(NewlyMapped(), 0u);
}

TEST_F(Buffers, AfterAnUnmapTheNextMapFromAnyProcessMapsAfresh)
{
    BUFFER_ADDRESS_TABLE table{};
    ASSERT_EQ(Map(IOCTL_MAP_PLAYBACK_BUFFERS, table, world.caller).status, STATUS_SUCCESS);
    ASSERT_EQ(Unmap(world.caller).information, 1u);
    EXPECT_EQ(NewlyMapped(), 0u);

    BUFFER_ADDRESS_TABLE theirs{};
    ASSERT_EQ(Map(IOCTL_MAP_PLAYBACK_BUFFERS, theirs, secondProcess).status, STATUS_SUCCESS);
    EXPECT_TRUE(Complete(theirs));
    EXPECT_EQ(NewlyMapped(), kAllBuffers);

    EXPECT_EQ(Unmap(world.caller).information, 1u);
    EXPECT_EQ(NewlyMapped(), kAllBuffers) << "now the second process owns the mappings";
    EXPECT_EQ(Unmap(secondProcess).information, 1u);
    EXPECT_EQ(NewlyMapped(), 0u);
}

TEST_F(Buffers, AMappingThatFailsPartWayIsUndoneAndLeavesTheHandleFree)
{
    BUFFER_ADDRESS_TABLE table = Sentinel();
    kernel::faults::FailUserMapping(300);
    kernel::IoResult result = Map(IOCTL_MAP_RECORD_BUFFERS, table, world.caller);
    kernel::faults::Reset();
    EXPECT_EQ(result.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(result.information, kTableSize);
    EXPECT_EQ(NewlyMapped(), 0u) << "the 299 mappings made before the failure are gone";
    EXPECT_TRUE(Same(table, Sentinel())) << "a failed map writes no table";

    // No process owns the handle's mappings any more, so another one may map.
    ASSERT_EQ(Map(IOCTL_MAP_RECORD_BUFFERS, table, secondProcess).status, STATUS_SUCCESS);
    EXPECT_TRUE(Complete(table));
    EXPECT_EQ(NewlyMapped(), kAllBuffers);
}

TEST_F(Buffers, ClosingTheHandleInTheMappingProcessUnmaps)
{
    BUFFER_ADDRESS_TABLE table{};
    ASSERT_EQ(Map(IOCTL_MAP_RECORD_BUFFERS, table, world.caller).status, STATUS_SUCCESS);
    file->Close(world.caller);
    EXPECT_EQ(NewlyMapped(), 0u);
}

TEST_F(Buffers, ClosingInAnotherProcessLeavesTheMappingsUntilTheirProcessEnds)
{
    {
        kernel::LocalProcessCaller client(OtherProcessId(2));
        BUFFER_ADDRESS_TABLE table{};
        ASSERT_EQ(Map(IOCTL_MAP_RECORD_BUFFERS, table, client).status, STATUS_SUCCESS);
        file->Close(world.caller);
        EXPECT_EQ(NewlyMapped(), kAllBuffers);
    }
    EXPECT_EQ(NewlyMapped(), 0u) << "a process's end takes its mappings with it";
}

TEST_F(Buffers, AnAddressTableThatIsShortOrNotWritableFailsWithTheFetchStatusAndMapsNothing)
{
    UserPages pages;
    const struct {
        const char *name;
        void *output;
        ULONG length;
        NTSTATUS status;
    } cases[] = {
        {"no buffer", nullptr, 0, STATUS_BUFFER_TOO_SMALL},
        {"one byte short", pages.Writable(), kTableSize - 1, STATUS_BUFFER_TOO_SMALL},
        {"null pointer", nullptr, kTableSize, STATUS_ACCESS_VIOLATION},
        {"read-only page", pages.ReadOnly(), kTableSize, STATUS_ACCESS_VIOLATION},
        {"runs into a missing page", pages.Missing() - kTableSize / 2, kTableSize, STATUS_ACCESS_VIOLATION},
        {"kernel memory", Context()->RecordBuffers[0].Address, kTableSize, STATUS_ACCESS_VIOLATION},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kernel::IoResult result =
            file->DeviceIoControl(world.caller, IOCTL_MAP_RECORD_BUFFERS, nullptr, 0, c.output, c.length);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.information, c.length);
        EXPECT_EQ(NewlyMapped(), 0u);
        EXPECT_TRUE(pages.Untouched());
    }
}

TEST_F(Buffers, ALargerAddressTableGetsItsFirst2048BytesOnly)
{
    UserPages pages;
    kernel::IoResult result =
        file->DeviceIoControl(world.caller, IOCTL_MAP_RECORD_BUFFERS, nullptr, 0, pages.Writable(), UserPages::kPage);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, UserPages::kPage);
    BUFFER_ADDRESS_TABLE table;
    std::memcpy(&table, pages.Writable(), sizeof(table));
    EXPECT_TRUE(Complete(table));
    EXPECT_TRUE(pages.Untouched(kTableSize));
}

// The caller's table may lie at any address; the driver writes it as bytes, which the
// undefined-behaviour sanitizer checks.
TEST_F(Buffers, AnAddressTableAtAnOddAddressGetsEveryEntry)
{
    UserPages pages;
    unsigned char *odd = pages.Writable() + 3;
    kernel::IoResult result =
        file->DeviceIoControl(world.caller, IOCTL_MAP_RECORD_BUFFERS, nullptr, 0, odd, kTableSize);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    BUFFER_ADDRESS_TABLE table;
    std::memcpy(&table, odd, sizeof(table));
    EXPECT_TRUE(Complete(table));
    EXPECT_TRUE(pages.Untouched(3 + kTableSize));
}

} // namespace
