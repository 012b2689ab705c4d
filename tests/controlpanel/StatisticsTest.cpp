// The statistics figures and their texts: latency from the two timestamps with its maximum,
// the load register as a percentage of 16 frames with its maximum, the missed count, and what
// Reset starts again.
#include <StatisticsDisplay.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

constexpr int64_t kFrequency = 10000000; // 100 ns ticks

SInterruptStatistics Sample(uint64_t isr, uint64_t dpc, uint32_t missed = 0)
{
    return {isr, dpc, missed};
}

std::string Narrow(const std::u16string &text)
{
    return {text.begin(), text.end()};
}

TEST(Statistics, LoadIsAPercentageOf16FramesWithItsHighestReading)
{
    struct Step {
        std::optional<uint16_t> reading;
        SampleRate rate;
        const char *shown;
    };
    // At 48 kHz, 16 frames last 333.3 us: a reading of 100 is 30 %. A failed read keeps the
    // stored figures.
    const Step steps[] = {
        {100, SampleRate::Hz48000, "  30% (30%)"},          {150, SampleRate::Hz48000, "  45% (45%)"},
        {100, SampleRate::Hz48000, "  30% (45%)"},          {std::nullopt, SampleRate::Hz48000, "  30% (45%)"},
        {100, SampleRate::Hz96000, "  60% (90%)"},          {0, SampleRate::Hz44100, "   0% (41%)"},
        {65535, SampleRate::Hz384000, "157284% (157284%)"},
    };
    SStatisticsFigures figures;
    for (const Step &step : steps) {
        const SStatisticsTexts texts = UpdateFigures(figures, Sample(0, 0), step.reading, step.rate, kFrequency);
        EXPECT_EQ(Narrow(texts.pcieLoad), step.shown) << (step.reading ? *step.reading : -1);
    }
}

TEST(Statistics, LatencyKeepsItsHighestAndSkipsADpcStampedBeforeItsIsr)
{
    struct Step {
        uint64_t isr;
        uint64_t dpc;
        const char *shown;
    };
    const Step steps[] = {
        // Before the first valid sample the figures are their initial ones.
        {5000, 4000, "0 (-2147483648)"},
        {1000, 1850, "85 (85)"},
        {1000, 4100, "310 (310)"},
        {1000, 1850, "85 (310)"},
        {1000, 1000, "0 (310)"},
        {9000, 100, "0 (310)"},
        // Compared as signed numbers: a DPC stamp past 2^63 is earlier than an ISR at 1.
        {1, 0x8000000000000000u, "0 (310)"},
    };
    SStatisticsFigures figures;
    for (const Step &step : steps) {
        const SStatisticsTexts texts =
            UpdateFigures(figures, Sample(step.isr, step.dpc), std::nullopt, SampleRate::Hz48000, kFrequency);
        EXPECT_EQ(Narrow(texts.dpcLatency), step.shown) << step.isr << " " << step.dpc;
    }

    // Reset starts the latency again; the next valid sample is the new highest.
    ResetLatency(figures);
    EXPECT_EQ(Narrow(UpdateFigures(figures, Sample(2, 1), std::nullopt, SampleRate::Hz48000, kFrequency).dpcLatency),
              "0 (-2147483648)");
    EXPECT_EQ(
        Narrow(UpdateFigures(figures, Sample(1000, 1500), std::nullopt, SampleRate::Hz48000, kFrequency).dpcLatency),
        "50 (50)");
}

TEST(Statistics, ResetLeavesTheLoadFigures)
{
    SStatisticsFigures figures;
    UpdateFigures(figures, Sample(0, 0), 150, SampleRate::Hz48000, kFrequency);
    ResetLatency(figures);
    EXPECT_EQ(Narrow(UpdateFigures(figures, Sample(0, 0), 100, SampleRate::Hz48000, kFrequency).pcieLoad),
              "  30% (45%)");
}

TEST(Statistics, MissedInterruptsAreAtLeastFourWide)
{
    const std::pair<uint32_t, const char *> cases[] = {
        {0, "   0"}, {5, "   5"}, {12345, "12345"}, {0xFFFFFFFF, "  -1"}};
    for (const auto &[missed, shown] : cases) {
        SStatisticsFigures figures;
        EXPECT_EQ(Narrow(UpdateFigures(figures, Sample(0, 0, missed), std::nullopt, SampleRate::Hz48000, kFrequency)
                             .missedInterrupts),
                  shown);
    }
}

} // namespace
