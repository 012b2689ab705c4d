#include "DriverWorld.h"

#include <VexloPublic.h>
#include <VexloRegisters.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace {

constexpr ULONG kFrames = 64;         // buffer code 5
constexpr ULONG kActiveChannels = 64; // channel code 5
constexpr ULONG kChannels = VEXLO_CHANNELS_PER_DIRECTION;

// Sample k of half h of playback channel c: distinct for every channel, half and frame.
uint32_t PlayedSample(ULONG channel, ULONG half, ULONG frame)
{
    return 0xA0000000u | channel << 16 | half << 15 | frame;
}

class Loopback : public ::testing::TestWithParam<ULONG> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(world.Start(), STATUS_SUCCESS);
        file = world.Open();
        SETTINGS_RECORD settings{RateCode48000, 5, 5, GetParam()};
        world.Ioctl(*file, IOCTL_SET_SETTINGS, &settings, sizeof(settings), nullptr, 0);
        ASSERT_EQ(Map(IOCTL_MAP_RECORD_BUFFERS, record), STATUS_SUCCESS);
        ASSERT_EQ(Map(IOCTL_MAP_PLAYBACK_BUFFERS, playback), STATUS_SUCCESS);
    }

    NTSTATUS Map(ULONG code, BUFFER_ADDRESS_TABLE &table)
    {
        return world.Ioctl(*file, code, nullptr, 0, &table, sizeof(table)).status;
    }

    static uint32_t *Samples(const BUFFER_ADDRESS_TABLE &table, ULONG channel, ULONG half)
    {
        return reinterpret_cast<uint32_t *>(table.address[channel]) + half * kFrames;
    }

    // The record side of an active channel holds what was played, each half in the same half,
    // recorded as it was played.
    ::testing::AssertionResult RecordMatchesPlayback()
    {
        for (ULONG channel = 0; channel < kChannels; ++channel) {
            for (ULONG half = 0; half < 2; ++half) {
                const uint32_t *samples = Samples(record, channel, half);
                for (ULONG frame = 0; frame < kFrames; ++frame) {
                    uint32_t expected = channel < kActiveChannels ? PlayedSample(channel, half, frame) : 0;
                    if (samples[frame] != expected) {
                        return ::testing::AssertionFailure()
                               << "record channel " << channel << " half " << half << " frame " << frame << ": "
                               << std::hex << samples[frame] << " instead of " << expected;
                    }
                }
            }
        }
        return ::testing::AssertionSuccess();
    }

    DriverWorld world;
    std::unique_ptr<kernel::FileHandle> file;
    BUFFER_ADDRESS_TABLE record{};
    BUFFER_ADDRESS_TABLE playback{};
};

TEST_P(Loopback, PlayedHalvesComeBackBitExactOnTheirOwnRecordChannelForTenSeconds)
{
    for (ULONG channel = 0; channel < kChannels; ++channel) {
        for (ULONG half = 0; half < 2; ++half) {
            for (ULONG frame = 0; frame < kFrames; ++frame) {
                Samples(playback, channel, half)[frame] = PlayedSample(channel, half, frame);
            }
        }
    }
    ASSERT_EQ(world.Ioctl(*file, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    ASSERT_TRUE(world.node->WaitForDpcs(world.node->DpcsServed() + 4));

    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    unsigned checks = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_TRUE(RecordMatchesPlayback()) << "after " << checks << " checks";
        ++checks;
    }
    world.Ioctl(*file, IOCTL_STOP_STREAMING, nullptr, 0, nullptr, 0);
    EXPECT_TRUE(RecordMatchesPlayback());
}

INSTANTIATE_TEST_SUITE_P(SampleFormats, Loopback, ::testing::Values(0u, 1u),
                         [](const auto &param) { return param.param ? "Float" : "Integer"; });

TEST(StreamClockFaults, AfterAStallTheCounterShowsTheBanksThatElapsedAndTheDriverCountsTheJump)
{
    DriverWorld world;
    ASSERT_EQ(world.Start(), STATUS_SUCCESS);
    auto file = world.Open();
    SETTINGS_RECORD settings{RateCode48000, 5, 5, 1}; // a bank every 1.33 ms
    world.Ioctl(*file, IOCTL_SET_SETTINGS, &settings, sizeof(settings), nullptr, 0);
    ASSERT_EQ(world.Ioctl(*file, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    ASSERT_TRUE(world.node->WaitForDpcs(world.node->DpcsServed() + 3));

    uint64_t raisedBefore = world.device.InterruptsRaised();
    uint8_t bankBefore = world.device.BankCounter();
    world.device.Clock().StallOnce(std::chrono::milliseconds(40));
    uint64_t served = world.node->DpcsServed();
    ASSERT_TRUE(world.node->WaitForDpcs(served + 3));
    world.Ioctl(*file, IOCTL_STOP_STREAMING, nullptr, 0, nullptr, 0);

    // 40 ms is 30 banks; the counter moved that far with only a few interrupts.
    uint8_t advanced = static_cast<uint8_t>(world.device.BankCounter() - bankBefore);
    uint64_t raised = world.device.InterruptsRaised() - raisedBefore;
    EXPECT_GE(advanced, 29);
    EXPECT_LT(raised, advanced);
    INTERRUPT_STATISTICS_RECORD statistics{};
    world.Ioctl(*file, IOCTL_GET_INTERRUPT_STATISTICS, nullptr, 0, &statistics, sizeof(statistics));
    EXPECT_GE(statistics.missedInterrupts, 1u);
}

TEST(StreamClockFaults, SkippedBanksShowAsOneJump)
{
    hardware::DeviceDescription description = hardware::DefaultDeviceDescription();
    DriverWorld world(description);
    ASSERT_EQ(world.Start(), STATUS_SUCCESS);
    auto file = world.Open();
    SETTINGS_RECORD settings{RateCode48000, 7, 5, 1};
    world.Ioctl(*file, IOCTL_SET_SETTINGS, &settings, sizeof(settings), nullptr, 0);
    ASSERT_EQ(world.Ioctl(*file, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    ASSERT_TRUE(world.node->WaitForDpcs(world.node->DpcsServed() + 2));
    world.device.Clock().SkipBanks(5);
    ASSERT_TRUE(world.node->WaitForDpcs(world.node->DpcsServed() + 3));
    world.Ioctl(*file, IOCTL_STOP_STREAMING, nullptr, 0, nullptr, 0);
    INTERRUPT_STATISTICS_RECORD statistics{};
    world.Ioctl(*file, IOCTL_GET_INTERRUPT_STATISTICS, nullptr, 0, &statistics, sizeof(statistics));
    EXPECT_GE(statistics.missedInterrupts, 1u);
}

TEST(DeviceSignals, SilenceAndTestSignalFillTheActiveRecordChannels)
{
    hardware::DeviceDescription description = hardware::DefaultDeviceDescription();
    description.manualClock = true;
    DriverWorld world(description);
    ASSERT_EQ(world.Start(), STATUS_SUCCESS);
    auto file = world.Open();
    SETTINGS_RECORD settings{RateCode48000, 5, 0, 1}; // two channels, float
    world.Ioctl(*file, IOCTL_SET_SETTINGS, &settings, sizeof(settings), nullptr, 0);
    BUFFER_ADDRESS_TABLE record{};
    ASSERT_EQ(world.Ioctl(*file, IOCTL_MAP_RECORD_BUFFERS, nullptr, 0, &record, sizeof(record)).status, STATUS_SUCCESS);
    ASSERT_EQ(world.Ioctl(*file, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);

    world.device.SetSignalMode(hardware::SignalMode::TestSignal);
    world.device.StepBank();
    world.device.StepBank();
    for (ULONG channel = 0; channel < 2; ++channel) {
        const float *samples = reinterpret_cast<const float *>(record.address[channel]);
        float peak = 0;
        for (ULONG i = 0; i < 2 * kFrames; ++i) {
            peak = std::max(peak, std::abs(samples[i]));
        }
        EXPECT_GT(peak, 0.1f) << "channel " << channel;
        EXPECT_LE(peak, 0.25f) << "channel " << channel;
    }
    EXPECT_EQ(*reinterpret_cast<const uint32_t *>(record.address[2]), 0u) << "channel 2 is not active";

    world.device.SetSignalMode(hardware::SignalMode::Silence);
    world.device.StepBank();
    world.device.StepBank();
    const uint32_t *first = reinterpret_cast<const uint32_t *>(record.address[0]);
    for (ULONG i = 0; i < 2 * kFrames; ++i) {
        ASSERT_EQ(first[i], 0u) << "sample " << i;
    }
}

} // namespace
