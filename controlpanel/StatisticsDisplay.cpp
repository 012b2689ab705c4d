#include "StatisticsDisplay.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace {

// 8-bit text as the thread's ANSI code page reads it.
std::u16string FromAnsi(const std::string &text)
{
    if (text.empty()) {
        return {};
    }
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string wide(static_cast<size_t>(std::max(length, 0)), u'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    }
    return wide;
}

double LoadPercent(int32_t reading, double period)
{
    return reading * 0.000001 / period * 100.0;
}

} // namespace

SStatisticsTexts UpdateFigures(SStatisticsFigures &figures, const SInterruptStatistics &statistics,
                               std::optional<uint16_t> loadReading, SampleRate sampleRate, int64_t counterFrequency)
{
    const auto isr = static_cast<int64_t>(statistics.isrTimestamp);
    const auto dpc = static_cast<int64_t>(statistics.dpcTimestamp);
    // A DPC stamped before its ISR is a sample torn between two interrupts: it is skipped.
    if (dpc >= isr && counterFrequency > 0) {
        const uint64_t ticks = statistics.dpcTimestamp - statistics.isrTimestamp;
        const auto latency = static_cast<int32_t>(ticks * 1000000u / static_cast<uint64_t>(counterFrequency));
        figures.latencyMaximum = std::max(latency, figures.latencyMaximum);
        figures.latencyCurrent = latency;
    }
    if (loadReading) {
        const int32_t reading = *loadReading;
        figures.loadMaximum = std::max(reading, figures.loadMaximum);
        figures.loadCurrent = reading;
    }

    char missed[16];
    std::snprintf(missed, sizeof(missed), "%4d", static_cast<int>(statistics.missedInterrupts));
    const double period = 16.0 / static_cast<double>(static_cast<int32_t>(sampleRate));

    SStatisticsTexts texts;
    texts.missedInterrupts = FromAnsi(missed);
    // Fixed notation rounded to whole numbers, the current figure at least four wide.
    char load[64];
    std::snprintf(load, sizeof(load), "%4.0f%% (%.0f%%)", LoadPercent(figures.loadCurrent, period),
                  LoadPercent(figures.loadMaximum, period));
    char latency[32];
    std::snprintf(latency, sizeof(latency), "%d (%d)", static_cast<int>(figures.latencyCurrent),
                  static_cast<int>(figures.latencyMaximum));
    texts.pcieLoad = FromAnsi(load);
    texts.dpcLatency = FromAnsi(latency);
    return texts;
}

void ResetLatency(SStatisticsFigures &figures)
{
    figures.latencyCurrent = 0;
    figures.latencyMaximum = INT32_MIN;
}
