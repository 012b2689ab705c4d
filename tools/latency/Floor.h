// The floor every figure is measured against: a plain real-time thread that sleeps with
// clock_nanosleep to absolute deadlines at the stream's period, as the device's clock thread
// does, and notes how late each wake-up is. It runs beside the stream it is compared with, so
// that both see the same moments of the machine (these virtual machines stall now and then),
// and where it can on the device clock's own processor, half a period away from the clock's
// deadlines, so that both see the same processor too.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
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
    // The loop's CPU time per second it ran: what a bare timer wake-up per period costs a thread
    // on this machine, the part of the stream's CPU that no code of the chain can save.
    double cpu = 0;
    bool realTime = false;
    std::string realTimeRefusal;
    bool idleLatencyHeld = false;
    int idleLatencyError = 0;
    int processor = -1;               // the processor it ran on; -1 when not bound to one
    std::vector<int> avoided;         // else the processors it was kept off
};

// Where the floor runs: bound to `processor` with its deadlines half a period after the
// stream's, or when that is negative, off the processors in `avoid` (negative ones are none).
struct FloorPlacement {
    int processor = -1;
    std::vector<int> avoid;
};

class Floor {
public:
    // Starts the loop at the clock's priority, holding the processors out of deep idle states as
    // the device host does while it streams. `expectedPeriods` sizes its record.
    Floor(uint32_t rate, uint32_t frames, uint64_t expectedPeriods, FloorPlacement placement);
    // Stops the loop if it still runs.
    ~Floor();
    Floor(const Floor &) = delete;
    Floor &operator=(const Floor &) = delete;

    FloorResult Stop();

private:
    void Run(const FloorPlacement &placement);

    FloorResult result_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace latency
