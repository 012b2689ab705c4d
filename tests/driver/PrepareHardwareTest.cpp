#include "DriverWorld.h"

#include <VexloPublic.h>
#include <VexloRegisters.h>
#include <kernel/FaultInjection.h>
#include <kernel/IoSpace.h>
#include <kernel/PhysicalMemory.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using hardware::RegisterAccess;

kernel::ResourceList MemoryRegions(const kernel::ResourceList &assigned, size_t count)
{
    kernel::ResourceList list;
    for (const auto &descriptor : assigned) {
        if (descriptor && descriptor->Type == CmResourceTypeMemory && list.size() < count) {
            list.push_back(descriptor);
        }
    }
    return list;
}

kernel::ResourceList WithInterrupt(kernel::ResourceList list)
{
    list.push_back(kernel::MessageInterruptDescriptor(0x60));
    return list;
}

bool IsChannelTableWrite(const RegisterAccess &write)
{
    return (write.region == KRM_REGION_BASE && write.offset >= KRM_PLAYBACK_BASE) ||
           (write.region == KRM_REGION_CONFIG && write.offset >= KRM_PLAYBACK_DESC && write.offset < KRM_INFO_LENGTH);
}

TEST(PrepareHardware, ThreeRegionsAndAnInterruptSucceed)
{
    DriverWorld world;
    EXPECT_EQ(world.Start(), STATUS_SUCCESS);
    EXPECT_EQ(world.node->State(), kernel::DeviceState::Started);
}

TEST(PrepareHardware, AFourthMemoryRegionFailsWithInsufficientResources)
{
    DriverWorld world;
    kernel::ResourceList list = MemoryRegions(world.node->AssignedResources(), 3);
    list.push_back(kernel::MemoryBarDescriptor(0xD0000000, 0x1000));
    EXPECT_EQ(world.Start(WithInterrupt(list)), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(world.device.Log().Entries().empty());
}

TEST(PrepareHardware, MemoryWithoutTheBarFlagIsNotARegion)
{
    DriverWorld world;
    kernel::ResourceList list = MemoryRegions(world.node->AssignedResources(), 3);
    CM_PARTIAL_RESOURCE_DESCRIPTOR notABar = kernel::MemoryBarDescriptor(0xD0000000, 0x1000);
    notABar.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
    list.insert(list.begin(), notABar);
    EXPECT_EQ(world.Start(WithInterrupt(list)), STATUS_SUCCESS);
}

TEST(PrepareHardware, FailuresBeforeTheRegionsAreKnownTouchNoRegister)
{
    struct Case {
        const char *name;
        size_t regions;
        bool missingDescriptor;
        unsigned failingMappings;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"no region", 0, false, 0, STATUS_DEVICE_CONFIGURATION_ERROR},
        {"two regions", 2, false, 0, STATUS_DEVICE_CONFIGURATION_ERROR},
        {"missing descriptor", 3, true, 0, STATUS_DEVICE_CONFIGURATION_ERROR},
        {"first region cannot be mapped", 3, false, 1, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DriverWorld world;
        kernel::ResourceList list = WithInterrupt(MemoryRegions(world.node->AssignedResources(), c.regions));
        if (c.missingDescriptor) {
            list.insert(list.begin() + 1, std::nullopt);
        }
        kernel::faults::FailIoSpaceMappings(c.failingMappings);
        EXPECT_EQ(world.Start(list), c.status);
        kernel::faults::Reset();
        EXPECT_EQ(world.node->State(), kernel::DeviceState::StartFailed);
        EXPECT_TRUE(world.device.Log().Entries().empty());
    }
}

TEST(PrepareHardware, AcceptsInterfaceVersionsOneAndTwoOnly)
{
    const struct {
        uint32_t version;
        NTSTATUS status;
    } cases[] = {{0, STATUS_IO_DEVICE_INVALID_DATA},
                 {1, STATUS_SUCCESS},
                 {2, STATUS_SUCCESS},
                 {3, STATUS_IO_DEVICE_INVALID_DATA}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        hardware::DeviceDescription description = hardware::DefaultDeviceDescription();
        description.interfaceVersion = c.version;
        DriverWorld world(description);
        EXPECT_EQ(world.Start(), c.status);
        auto accesses = world.device.Log().Entries();
        ASSERT_FALSE(accesses.empty());
        EXPECT_EQ(accesses[0].kind, RegisterAccess::Kind::Read);
        EXPECT_EQ(accesses[0].offset, static_cast<uint32_t>(KRM_INTERFACE_VERSION));
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(accesses.size(), 1u) << "a refused device is not touched further";
        }
    }
    EXPECT_EQ(STATUS_IO_DEVICE_INVALID_DATA, static_cast<NTSTATUS>(0xC00001B0));
}

TEST(PrepareHardware, ABufferThatCannotBeAllocatedFailsPreparationAndKeepsNothing)
{
    const struct {
        const char *name;
        void (*fail)(unsigned nth);
        unsigned nth; // of the 512 buffers, playback and record of each channel in turn
    } cases[] = {
        {"first contiguous allocation", kernel::faults::FailContiguousAllocation, 1},
        {"300th contiguous allocation", kernel::faults::FailContiguousAllocation, 300},
        {"last contiguous allocation", kernel::faults::FailContiguousAllocation, 512},
        {"first MDL", kernel::faults::FailMdlAllocation, 1},
        {"last MDL", kernel::faults::FailMdlAllocation, 512},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = kernel::ContiguousMemoryInUse();
        {
            DriverWorld world;
            c.fail(c.nth);
            EXPECT_EQ(world.Start(), STATUS_MEMORY_NOT_ALLOCATED);
            kernel::faults::Reset();
            EXPECT_EQ(world.node->State(), kernel::DeviceState::StartFailed);
            EXPECT_FALSE(world.node->FriendlyName().has_value()) << "preparation ends before the friendly name";
            EXPECT_TRUE(world.device.Log().Writes().empty()) << "the device is never powered up";
        }
        EXPECT_EQ(kernel::ContiguousMemoryInUse(), before) << "the buffers made go with the device";
    }
    EXPECT_EQ(STATUS_MEMORY_NOT_ALLOCATED, static_cast<NTSTATUS>(0xC00000A0));
}

TEST(PowerUp, WritesTheConfigurationSpaceAndPowerUpRegistersEachFollowedByABarrier)
{
    DriverWorld world;
    ASSERT_EQ(world.Start(), STATUS_SUCCESS);

    EXPECT_EQ(world.device.PeekConfigSpace(KRM_PCI_COMMAND) & KRM_PCI_COMMAND_POWER_UP,
              static_cast<uint32_t>(KRM_PCI_COMMAND_POWER_UP));
    EXPECT_NE(world.device.PeekConfigSpace(KRM_PCI_MSI_CONTROL) & KRM_PCI_MSI_ENABLE, 0u);
    EXPECT_NE(world.device.PeekRegister(KRM_REGION_BASE, KRM_BAR1_REG_50) & 0x8, 0u);
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_PIO, KRM_PIO_REG_08), 1u);
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_PIO, KRM_PIO_REG_18), 0u);

    // The channel tables come first (checked on their own). Then the configuration block goes
    // as two 16-byte stores with one barrier after the pair; every other write has a barrier of
    // its own.
    auto all = world.device.Log().Writes();
    std::vector<RegisterAccess> writes(std::find_if_not(all.begin(), all.end(), IsChannelTableWrite), all.end());
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[0].width, 16u);
    EXPECT_EQ(writes[0].offset, 0u);
    EXPECT_FALSE(writes[0].barrierAfter);
    EXPECT_EQ(writes[1].width, 16u);
    EXPECT_EQ(writes[1].offset, 16u);
    EXPECT_EQ(writes[2].region, static_cast<uint32_t>(KRM_REGION_BASE));
    EXPECT_EQ(writes[3].offset, static_cast<uint32_t>(KRM_PIO_REG_08));
    EXPECT_EQ(writes[4].offset, static_cast<uint32_t>(KRM_PIO_REG_18));
    for (size_t i = 1; i < writes.size(); ++i) {
        EXPECT_TRUE(writes[i].barrierAfter) << "write at " << writes[i].region << ":" << writes[i].offset;
    }
}

TEST(PowerUp, TheDeviceComesUpStoppedWithItsOtherConfigurationBitsKept)
{
    DriverWorld world;
    world.device.PokeRegister(KRM_REGION_CONFIG, KRM_CFG_CONTROL, 0xF0000007);
    world.device.PokeRegister(KRM_REGION_CONFIG, KRM_CFG_WORD3, 0x00000A07);
    world.device.PokeRegister(KRM_REGION_CONFIG, KRM_CFG_WORD5, 0x00000003);
    world.device.PokeRegister(KRM_REGION_CONFIG, KRM_CFG_WORD7, 0x12345678);
    ASSERT_EQ(world.Start(), STATUS_SUCCESS);
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_CONTROL), 0xF0000000u);
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_WORD3), 0x00000A00u);
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_WORD5), 0x00000002u);
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_WORD7), 0x12345678u);
}

TEST(PowerUp, KeepsOtherCommandRegisterBits)
{
    DriverWorld world;
    uint32_t command = 0x00100000;
    world.device.WriteConfigSpace(KRM_PCI_COMMAND, &command, sizeof(command));
    ASSERT_EQ(world.Start(), STATUS_SUCCESS);
    EXPECT_EQ(world.device.PeekConfigSpace(KRM_PCI_COMMAND), 0x00100406u);
}

std::vector<ULONG64> WindowStarts(const kernel::ResourceList &assigned)
{
    std::vector<ULONG64> starts;
    for (const kernel::ResourceList::value_type &descriptor : MemoryRegions(assigned, 3)) {
        starts.push_back(static_cast<ULONG64>(descriptor->u.Memory.Start.QuadPart));
    }
    return starts;
}

// A rebalance stops the device with a handle open, moves its windows and starts it again: the
// driver gives up its mappings of the old windows and serves the handle through the new ones.
TEST(Rebalance, TheDriverMapsTheMovedWindowsAndServesTheOpenHandleThroughThem)
{
    DriverWorld world;
    ASSERT_EQ(world.Start(), STATUS_SUCCESS);
    std::vector<ULONG64> before = WindowStarts(world.node->AssignedResources());
    ASSERT_EQ(before.size(), 3u);
    std::vector<ULONG64> mapped = kernel::MappedIoSpace(world.device);
    std::sort(mapped.begin(), mapped.end());
    EXPECT_EQ(mapped, before);
    std::unique_ptr<kernel::FileHandle> file = world.Open();

    ASSERT_EQ(world.node->Rebalance(), STATUS_SUCCESS);
    std::vector<ULONG64> after = WindowStarts(world.node->AssignedResources());
    ASSERT_EQ(after.size(), 3u);
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_NE(after[i], before[i]) << "region " << i;
    }
    mapped = kernel::MappedIoSpace(world.device);
    std::sort(mapped.begin(), mapped.end());
    EXPECT_EQ(mapped, after);

    REGISTER_READ_RECORD where{KRM_REGION_CONFIG, KRM_INTERFACE_VERSION};
    ULONG version = 0;
    kernel::IoResult read = world.Ioctl(*file, IOCTL_READ_REGISTER, &where, sizeof(where), &version, sizeof(version));
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(version, 2u);
    uint64_t served = world.node->DpcsServed();
    world.device.StepBank();
    EXPECT_TRUE(world.node->WaitForDpcs(served + 1)) << "the interrupt reaches the driver at its new vector";
    file->Close(world.caller);
}

} // namespace
