// The floor every figure is measured against: a plain real-time thread that sleeps with
// clock_nanosleep to absolute deadlines at the stream's period, as the device's clock thread
// does, and notes how late each wake-up is.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace latency {

struct FloorResult {
    uint32_t rate = 0;
    uint32_t frames = 0;
    std::vector<int64_t> latencies;   // per wake-up, ns after its deadline
    uint64_t periods = 0;             // deadlines that passed
    // Wake-ups more than one period after their deadline. Like the device's clock, the loop then
    // goes on with the next deadline still ahead, so one stall counts once, as the driver counts
    // one missed interrupt for a jump of the bank counter.
    uint64_t lateWakes = 0;
    bool realTime = false;
    std::string realTimeRefusal;
    bool idleLatencyHeld = false;
    int idleLatencyError = 0;
};

// Runs the loop on a thread of its own at the clock's priority for `duration`, holding the
// processors out of deep idle states as the device host does while it streams.
FloorResult MeasureFloor(uint32_t rate, uint32_t frames, std::chrono::milliseconds duration);

} // namespace latency
