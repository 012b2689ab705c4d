#include "DriverWorld.h"

#include <Tracing.h>
#include <VexloPublic.h>
#include <VexloRegisters.h>
#include <kernel/EventTracing.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

hardware::DeviceDescription ManualClock()
{
    hardware::DeviceDescription description = hardware::DefaultDeviceDescription();
    description.manualClock = true;
    return description;
}

class Streaming : public ::testing::Test {
protected:
    Streaming() : world(ManualClock()) {}

    void SetUp() override
    {
        ASSERT_EQ(world.Start(), STATUS_SUCCESS);
        owner = world.Open();
    }

    kernel::IoResult Send(kernel::FileHandle &file, ULONG code)
    {
        return world.Ioctl(file, code, nullptr, 0, nullptr, 0);
    }

    INTERRUPT_STATISTICS_RECORD Statistics()
    {
        INTERRUPT_STATISTICS_RECORD record{};
        EXPECT_EQ(world.Ioctl(*owner, IOCTL_GET_INTERRUPT_STATISTICS, nullptr, 0, &record, sizeof(record)).status,
                  STATUS_SUCCESS);
        return record;
    }

    UCHAR CurrentBank()
    {
        UCHAR bank = 0xEE;
        EXPECT_EQ(world.Ioctl(*owner, IOCTL_GET_CURRENT_BANK, nullptr, 0, &bank, 1).status, STATUS_SUCCESS);
        return bank;
    }

    // Ends one half-buffer with the counter at `bank` and waits until the DPC has seen it.
    void Emit(UCHAR bank)
    {
        uint64_t served = world.node->DpcsServed();
        world.device.EmitBank(bank);
        ASSERT_TRUE(world.node->WaitForDpcs(served + 1)) << "no DPC for bank " << int(bank);
    }

    void StartAt(UCHAR bank)
    {
        Emit(bank);
        ASSERT_EQ(Send(*owner, IOCTL_START_STREAMING).status, STATUS_SUCCESS);
        ASSERT_EQ(CurrentBank(), bank);
    }

    DriverWorld world;
    std::unique_ptr<kernel::FileHandle> owner;
};

TEST_F(Streaming, StartSetsTheStreamBitsAndStopClearsThem)
{
    kernel::IoResult start = Send(*owner, IOCTL_START_STREAMING);
    EXPECT_EQ(start.status, STATUS_SUCCESS);
    EXPECT_EQ(start.information, 1u);
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_CONTROL) & 7, 7u);
    EXPECT_EQ(Statistics().streaming, 1);

    kernel::IoResult stop = Send(*owner, IOCTL_STOP_STREAMING);
    EXPECT_EQ(stop.status, STATUS_SUCCESS);
    EXPECT_EQ(stop.information, 1u);
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_CONTROL) & 7, 0u);
    EXPECT_EQ(Statistics().streaming, 0);
}

TEST_F(Streaming, MissedInterruptsCountJumpsOfTheBankCounter)
{
    const struct {
        const char *name;
        UCHAR start;
        std::vector<UCHAR> banks;
        ULONG missed;
    } cases[] = {
        {"steady", 9, {10, 11, 12}, 0},
        {"a jump counts once", 9, {12}, 1},
        {"the wrap is no jump", 254, {255, 0, 1}, 0},
        {"a repeated value", 20, {20}, 1},
        {"two jumps", 1, {3, 4, 9}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StartAt(c.start);
        for (UCHAR bank : c.banks) {
            Emit(bank);
        }
        EXPECT_EQ(Statistics().missedInterrupts, c.missed);
        EXPECT_EQ(CurrentBank(), c.banks.back());
    }
}

TEST_F(Streaming, StartResetsTheMissCountAndStopKeepsIt)
{
    StartAt(9);
    Emit(12);
    ASSERT_EQ(Statistics().missedInterrupts, 1u);
    Send(*owner, IOCTL_STOP_STREAMING);
    EXPECT_EQ(Statistics().missedInterrupts, 1u);
    Send(*owner, IOCTL_START_STREAMING);
    EXPECT_EQ(Statistics().missedInterrupts, 0u);
}

TEST_F(Streaming, TimestampsComeFromTheIsrAndTheDpc)
{
    StartAt(1);
    Emit(2);
    INTERRUPT_STATISTICS_RECORD statistics = Statistics();
    EXPECT_GT(statistics.isrTimestamp, 0);
    EXPECT_GE(statistics.dpcTimestamp, statistics.isrTimestamp);
}

TEST_F(Streaming, ClosingTheOwnersHandleStopsTheStreamAndClosingAnotherDoesNot)
{
    auto other = world.Open();
    ASSERT_EQ(Send(*owner, IOCTL_START_STREAMING).status, STATUS_SUCCESS);
    other->Close(world.caller);
    EXPECT_EQ(Statistics().streaming, 1);
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_CONTROL) & 7, 7u);

    auto observer = world.Open();
    owner->Close(world.caller);
    INTERRUPT_STATISTICS_RECORD statistics{};
    world.Ioctl(*observer, IOCTL_GET_INTERRUPT_STATISTICS, nullptr, 0, &statistics, sizeof(statistics));
    EXPECT_EQ(statistics.streaming, 0);
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_CONTROL) & 7, 0u);
    owner = std::move(observer);
}

TEST_F(Streaming, ASecondHandlesStartTakesOverAndAnyHandleMayStop)
{
    auto second = world.Open();
    ASSERT_EQ(Send(*owner, IOCTL_START_STREAMING).status, STATUS_SUCCESS);
    ASSERT_EQ(Send(*second, IOCTL_START_STREAMING).status, STATUS_SUCCESS);
    EXPECT_EQ(Statistics().streaming, 1);
    owner->Close(world.caller);
    owner = world.Open();
    EXPECT_EQ(Statistics().streaming, 1) << "the first handle is no longer the owner";

    auto bystander = world.Open();
    EXPECT_EQ(Send(*bystander, IOCTL_STOP_STREAMING).status, STATUS_SUCCESS);
    EXPECT_EQ(Statistics().streaming, 0);
}

// A power-up clears the stream bits; a stream whose owner is still there runs on, and the banks it
// lost while the device was down count as one miss.
TEST_F(Streaming, AStreamRunsOnAfterAPowerCycleWithTheOutageCountedOnce)
{
    StartAt(40);
    Emit(41);
    ASSERT_EQ(world.node->PowerDown(), STATUS_SUCCESS);
    ASSERT_EQ(world.node->PowerUp(), STATUS_SUCCESS);
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_CONTROL) & 7, 7u) << "the device streams again";
    INTERRUPT_STATISTICS_RECORD statistics = Statistics();
    EXPECT_EQ(statistics.streaming, 1);
    EXPECT_EQ(statistics.missedInterrupts, 1u);
    Emit(42);
    EXPECT_EQ(Statistics().missedInterrupts, 1u) << "the counter goes on from where the device left it";

    // A stream stopped before the power cycle stays stopped.
    Send(*owner, IOCTL_STOP_STREAMING);
    ASSERT_EQ(world.node->PowerDown(), STATUS_SUCCESS);
    ASSERT_EQ(world.node->PowerUp(), STATUS_SUCCESS);
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_CONTROL) & 7, 0u);
    EXPECT_EQ(Statistics().streaming, 0);
}

// A rebalance releases the hardware, and the bank events with it: the stream ends there, and the
// statistics say so.
TEST_F(Streaming, ARebalanceEndsTheStreamAndTheStatisticsSaySo)
{
    StartAt(7);
    ASSERT_EQ(world.node->Rebalance(), STATUS_SUCCESS);
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_CONTROL) & 7, 0u);
    EXPECT_EQ(Statistics().streaming, 0);
    ASSERT_EQ(Send(*owner, IOCTL_START_STREAMING).status, STATUS_SUCCESS) << "the client may start it again";
    EXPECT_EQ(Statistics().streaming, 1);
}

TEST_F(Streaming, AfterSurpriseRemovalStartAndStopWriteNothing)
{
    world.node->SurpriseRemove();
    world.device.Log().Clear();
    EXPECT_EQ(Send(*owner, IOCTL_START_STREAMING).status, STATUS_DELETE_PENDING);
    owner->Close(world.caller);
    owner.reset();
    world.node->Remove();
    EXPECT_TRUE(world.device.Log().Writes().empty());
}

TEST_F(Streaming, EnabledAtLevelFourEveryDpcWritesLatencyThenBankAndMissesOnJumps)
{
    kernel::TraceSession session;
    session.EnableProvider(VEXLO_PROVIDER_GUID, 4, VEXLO_KEYWORD_SYSTEM);
    StartAt(9);
    size_t before = session.Events().size();
    Emit(10);
    Emit(13);
    auto events = session.Events();
    ASSERT_EQ(events.size() - before, 5u);
    const USHORT expectedIds[] = {3, 1, 3, 1, 2};
    for (size_t i = 0; i < 5; ++i) {
        const kernel::TraceEvent &event = events[before + i];
        EXPECT_EQ(event.descriptor.Id, expectedIds[i]) << "event " << i;
        EXPECT_EQ(event.descriptor.Level, 4);
        EXPECT_EQ(event.descriptor.Channel, 8);
        EXPECT_EQ(event.descriptor.Keyword, VEXLO_KEYWORD_SYSTEM);
    }
    EXPECT_EQ(events[before + 1].payload, std::vector<UCHAR>{10});
    EXPECT_EQ(events[before + 3].payload, std::vector<UCHAR>{13});
    EXPECT_EQ(events[before + 4].payload, std::vector<UCHAR>{2}) << "9 to 13 skipped two banks after 10";
    EXPECT_EQ(events[before].payload.size(), 8u) << "the latency is 64 bits";
}

TEST_F(Streaming, ARepeatedBankIsWrittenAsTwoHundredFiftyFiveMissed)
{
    kernel::TraceSession session;
    session.EnableProvider(VEXLO_PROVIDER_GUID, 4, VEXLO_KEYWORD_SYSTEM);
    StartAt(20);
    size_t before = session.Events().size();
    Emit(20);
    auto events = session.Events();
    ASSERT_EQ(events.size() - before, 3u);
    EXPECT_EQ(events[before + 2].descriptor.Id, 2);
    EXPECT_EQ(events[before + 2].payload, std::vector<UCHAR>{255});
    EXPECT_EQ(Statistics().missedInterrupts, 1u);
}

TEST_F(Streaming, EnabledOnlyAtWarningLevelNothingIsWritten)
{
    kernel::TraceSession session;
    session.EnableProvider(VEXLO_PROVIDER_GUID, 3, VEXLO_KEYWORD_SYSTEM);
    StartAt(9);
    Emit(12);
    EXPECT_TRUE(session.Events().empty());
    EXPECT_EQ(Statistics().missedInterrupts, 1u) << "the counts go on without tracing";
}

TEST(StreamingClock, TheCounterFollowsTheRealClock)
{
    DriverWorld world;
    ASSERT_EQ(world.Start(), STATUS_SUCCESS);
    auto file = world.Open();
    SETTINGS_RECORD settings{1, 5, 5, 1}; // 48 kHz, 64 frames: one bank every 1.33 ms
    world.Ioctl(*file, IOCTL_SET_SETTINGS, &settings, sizeof(settings), nullptr, 0);
    ASSERT_EQ(world.Ioctl(*file, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);

    auto started = std::chrono::steady_clock::now();
    uint64_t raisedAtStart = world.device.InterruptsRaised();
    ASSERT_TRUE(world.node->WaitForDpcs(world.node->DpcsServed() + 150));
    // Counted before the stop, with the time: banks go on while a loaded machine stops the stream.
    const uint64_t raised = world.device.InterruptsRaised() - raisedAtStart;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    world.Ioctl(*file, IOCTL_STOP_STREAMING, nullptr, 0, nullptr, 0);

    // The clock cannot run ahead of real time; a slow machine may only make it look behind.
    double banksByTime = seconds * 48000.0 / 64.0;
    EXPECT_LE(static_cast<double>(raised), banksByTime + 2.0);
    EXPECT_FALSE(world.device.Clock().Running());
}

} // namespace
