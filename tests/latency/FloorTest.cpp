#include <Clocks.h>
#include <Floor.h>

#include <shared/DeviceInterrupts.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using latency::DeadlineGrid;
using latency::DeadlineSamples;

TEST(DeadlineGrid, KnowsEveryDeadlineFromOneBankAndWhichEndedLastByAMoment)
{
    // 44.1 kHz at 32 frames: a period of 725.62 us, not a whole number of nanoseconds.
    const DeadlineGrid grid = DeadlineGrid::Through(44100, 32, 1000, 5'000'000'000);
    EXPECT_EQ(grid.Deadline(1000), 5'000'000'000);
    EXPECT_EQ(grid.Period(), 725'623);
    for (uint64_t n : {1000u, 1001u, 77777u}) {
        EXPECT_EQ(grid.LastBy(grid.Deadline(n)), n) << n;
        EXPECT_EQ(grid.LastBy(grid.Deadline(n) - 1), n - 1) << n;
        EXPECT_EQ(grid.LastBy(grid.Deadline(n + 1) - 1), n) << n;
    }
    // Computed from the start: no drift after a million periods.
    EXPECT_EQ(grid.Deadline(1'001'000) - grid.Deadline(1000), 725'623'582'767);
}

TEST(DeadlineSamples, AStallCountsEveryDeadlineItHeldUpTheOldestLongest)
{
    const DeadlineGrid grid{0, 48000, 48}; // 1 ms a period
    DeadlineSamples samples;
    samples.Reserve(6);
    samples.Served(grid, 1, 1, 1'020'000); // 20 us late
    samples.Served(grid, 2, 5, 5'500'000); // a stall: 2, 3 and 4 passed unanswered
    samples.Served(grid, 6, 7, 7'000'000); // one more than there is room for
    EXPECT_EQ(samples.Count(), 6u);
    EXPECT_EQ(samples.Dropped(), 1u);
    // 2, 3 and 4 were served more than a period late; 6 exactly one period late.
    EXPECT_EQ(samples.Late(), 3u);
    const std::vector<int64_t> taken = samples.Take();
    const std::vector<int64_t> expected{20'000, 3'500'000, 2'500'000, 1'500'000, 500'000, 1'000'000};
    EXPECT_EQ(taken, expected);
}

// The streams' threads and the floors keep off the processors that take the disks' and the
// network's interrupts: only the numbered lines count, by the header's processor numbers.
TEST(DeviceInterrupts, TheQuietestProcessorsComeFirstInTheOrderGivenAmongEquals)
{
    const char *text = "           CPU0       CPU2       CPU3\n"
                       " 36:          0          0    2534823 PCI-MSIX  virtio1-req.0\n"
                       " 42:      21822          0          0 PCI-MSIX  virtio3-tx\n"
                       "  9:          1          0          0 IO-APIC   acpi\n"
                       "LOC:    2706469    2583106    5902792   Local timer interrupts\n"
                       "ERR:          0\n";
    const std::vector<uint64_t> counts = shared::ParseDeviceInterrupts(text);
    EXPECT_EQ(counts, (std::vector<uint64_t>{21823, 0, 0, 2534823}));
    EXPECT_EQ(shared::QuietestFirst({3, 2, 1, 0}, counts), (std::vector<int>{2, 1, 0, 3}));
    EXPECT_EQ(shared::QuietestFirst({3, 2}, {}), (std::vector<int>{3, 2})) << "nothing known: as given";
    EXPECT_TRUE(shared::ParseDeviceInterrupts("").empty());
}

// Both floors on a real machine for a moment: one sample per deadline that passed, none before
// its deadline.
TEST(Floors, MeasureEveryDeadlineOfTheGridFromItsDeadline)
{
    const DeadlineGrid grid = DeadlineGrid::Through(48000, 256, 0, latency::Now()); // 5.3 ms a period
    latency::TimerFloor timer(grid, 64, {});
    latency::ChainFloor chain(grid, 64, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (latency::FloorResult result : {timer.Stop(), chain.Stop()}) {
        ASSERT_TRUE(result.ran);
        EXPECT_GE(result.periods, 10u);
        EXPECT_LE(result.periods, 20u);
        EXPECT_EQ(result.latencies.size(), result.periods);
        EXPECT_GE(*std::min_element(result.latencies.begin(), result.latencies.end()), 0);
        EXPECT_GT(result.cpu, 0);
    }
}

} // namespace
