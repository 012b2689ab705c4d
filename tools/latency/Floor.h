// The floors every figure of a stream is measured against, run beside it over the same seconds
// on the stream's own deadlines (so that both see the same moments of the machine; these
// virtual machines stall now and then), on processors the stream's threads do not use:
// - the timer floor: one real-time thread sleeping with clock_nanosleep to each deadline, what
//   a bare timer wake-up costs on the machine at that moment;
// - the chain floor: the stream path's hops with no work, an exact tick (a thread that sleeps
//   to just before the deadline and waits out the rest on the processor, as the device's clock
//   does), a futex wake-up of a thread at the interrupt thread's priority, and its eventfd write
//   to a thread at the client's priority that waits with ppoll and read, as the client does.
// Every figure counts each deadline once, from the deadline to the first wake-up at or after it,
// as the stream's do: a stall of ten periods gives ten samples, the oldest the longest.
#pragma once

#include <hardware/TimingPage.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace latency {

// A stream's deadlines: deadline n is n half-buffers after the start, computed from the start,
// never from the previous one, as the device's clock computes them.
struct DeadlineGrid {
    int64_t start = 0;
    uint32_t rate = 48000;
    uint32_t frames = 32;

    // The grid on which bank `index` was due at `deadlineNs`.
    static DeadlineGrid Through(uint32_t rate, uint32_t frames, uint64_t index, int64_t deadlineNs);
    int64_t Deadline(uint64_t n) const;
    // The last deadline at or before `ns`.
    uint64_t LastBy(int64_t ns) const;
    int64_t Period() const { return static_cast<int64_t>(static_cast<uint64_t>(frames) * 1'000'000'000u / rate); }
};

// Deadline-to-wake-up samples, one per deadline, into room taken beforehand (so that nothing
// allocates on the measured path; samples beyond it are dropped and counted).
class DeadlineSamples {
public:
    void Reserve(size_t count) { samples_.assign(count, 0); }
    // A wake-up at `wokeNs` serves deadlines `first` through `last`: the ones before `last`
    // passed with no wake-up of their own.
    void Served(const DeadlineGrid &grid, uint64_t first, uint64_t last, int64_t wokeNs);
    // Deadlines whose wake-up came after the next deadline: their half could not be written in time.
    uint64_t Late() const { return late_; }
    uint64_t Count() const { return count_; }
    uint64_t Dropped() const { return dropped_; }
    // The samples, ns; the room beyond them given back.
    std::vector<int64_t> Take();

private:
    std::vector<int64_t> samples_;
    uint64_t count_ = 0;
    uint64_t late_ = 0;
    uint64_t dropped_ = 0;
};

struct FloorResult {
    bool ran = false;
    std::vector<int64_t> latencies; // per deadline, ns after it
    uint64_t periods = 0;           // deadlines measured
    uint64_t latePeriods = 0;       // of them, served after the next deadline had passed
    // The floor's threads' CPU time per second it ran: what its wake-ups alone cost.
    double cpu = 0;
    bool realTime = false;
    std::string realTimeRefusal;
    bool idleLatencyHeld = false;
    // Where its threads ran, as the output says it ("processor 7", "any but 13, 14").
    std::string placement;
    // False when it had to share a processor with the stream's threads (too few processors).
    bool ownProcessors = false;
};

// Where a floor's threads run: each on the processor given, or, where that is negative, off the
// processors in `avoid` (negative entries are none).
struct FloorPlacement {
    int processor = -1;      // the timer floor's thread; the chain's tick
    int chainProcessor = -1; // the chain's interrupt and client threads
    std::vector<int> avoid;
};

class TimerFloor {
public:
    // Starts the loop at the clock's priority, holding the processors out of deep idle states as
    // the device host does while it streams; it measures deadlines of `grid` from the next one.
    TimerFloor(const DeadlineGrid &grid, uint64_t expectedPeriods, FloorPlacement placement);
    ~TimerFloor();
    TimerFloor(const TimerFloor &) = delete;
    TimerFloor &operator=(const TimerFloor &) = delete;

    FloorResult Stop();

private:
    void Run(const FloorPlacement &placement);

    DeadlineGrid grid_;
    DeadlineSamples samples_;
    FloorResult result_;
    std::atomic<uint32_t> stopping_{0}; // a futex word
    std::thread thread_;
};

class ChainFloor {
public:
    ChainFloor(const DeadlineGrid &grid, uint64_t expectedPeriods, FloorPlacement placement);
    ~ChainFloor();
    ChainFloor(const ChainFloor &) = delete;
    ChainFloor &operator=(const ChainFloor &) = delete;

    FloorResult Stop();

private:
    void Tick(const FloorPlacement &placement);
    void Interrupt(const FloorPlacement &placement);
    void Client(const FloorPlacement &placement);

    DeadlineGrid grid_;
    DeadlineSamples samples_;
    FloorResult result_;
    int eventFd_ = -1;
    std::atomic<uint32_t> stopping_{0};     // a futex word for the tick's sleep
    std::atomic<uint32_t> raised_{0};       // a futex word: ticks raised so far
    std::atomic<uint64_t> lastDeadline_{0}; // the deadline the latest tick ended
    std::atomic<bool> ended_{false};
    int64_t cpu_[3] = {0, 0, 0};
    int64_t ranFrom_ = 0;
    std::string refusal_[3];
    bool realTime_[3] = {false, false, false};
    bool idleHeld_ = false;
    std::string chainPlacement_; // where the interrupt and client threads ran
    std::thread tick_;
    std::thread interrupt_;
    std::thread client_;
};

// Both floors beside a stream, whatever path the stream takes to its client: started on the
// stream's deadlines on processors its threads (`stream`'s clock and interrupt threads, the
// client's) do not use, stopped together.
class FloorsBeside {
public:
    FloorsBeside(const DeadlineGrid &grid, uint64_t expectedPeriods, const hardware::TimingConditions &stream,
                 int clientProcessor);

    void Stop(FloorResult &timer, FloorResult &chain);

private:
    std::pair<FloorPlacement, FloorPlacement> places_;
    TimerFloor timer_;
    ChainFloor chain_;
};

} // namespace latency
