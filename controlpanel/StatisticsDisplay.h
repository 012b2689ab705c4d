// The three live figures of the open device: missed interrupts, PCIe load and ISR-to-DPC
// latency, computed from the driver's interrupt statistics and load register.
#pragma once

#include <AudioFormat.h>
#include <DriverClient.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

// Kept with the open device, so that they start again whenever the device is reopened.
struct SStatisticsFigures {
    int32_t latencyCurrent = 0;         // microseconds
    int32_t latencyMaximum = INT32_MIN; // since opening or Reset
    int32_t loadCurrent = 0;            // the load register, 0 to 65535
    int32_t loadMaximum = INT32_MIN;    // since opening
};

struct SStatisticsTexts {
    std::u16string missedInterrupts; // "%4d"
    std::u16string pcieLoad;         // "  30% (45%)"
    std::u16string dpcLatency;       // "85 (310)"
};

inline constexpr char16_t kNotAvailable[] = u"N/A";

// One tick that got statistics: folds the sample and the load reading (none when it could not
// be read: the stored figures stay) into `figures`, and gives the three fields' texts. The load
// reading is microseconds within 16 frames at `sampleRate`.
SStatisticsTexts UpdateFigures(SStatisticsFigures &figures, const SInterruptStatistics &statistics,
                               std::optional<uint16_t> loadReading, SampleRate sampleRate, int64_t counterFrequency);

// Reset: the latency starts again; the load figures and the driver's count do not.
void ResetLatency(SStatisticsFigures &figures);
