// The device's sample clock: while streaming it ends one half-buffer every bufferSize frames
// at the configured rate, on its own high-priority thread with absolute deadlines. The bank
// counter follows the clock, so after a stall it shows every bank that elapsed. While it runs
// it keeps the processors out of deep idle states.
#pragma once

#include <hardware/TimingPage.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace hardware {

// Sample rate of a rate code; none for the DSD codes and the codes that are no rate, which
// the clock refuses to run at.
std::optional<uint32_t> SampleRateOfCode(uint32_t rateCode);

// The clock's time base: CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNanoseconds();

// One end of a half-buffer as the clock saw it.
struct ClockTick {
    uint32_t advanced;     // banks the clock moved: more than 1 after a stall or an injected skip
    int64_t deadlineNs;    // when the last half that ended was due (an injected skip moves the
                           // counter further, not the time)
    int64_t wokeNs;        // when the clock thread woke for it
    int64_t transferredNs; // when its data was moved; 0 while it is being moved
};

class StreamClock {
public:
    // Each half-buffer is handled in two steps on the clock thread: its data is moved shortly
    // before it ends, by as much as recent transfers took, and the half ends at its deadline
    // (or at once, when the transfer finished after it). So the device raises its interrupt as
    // the half ends, as hardware that moves its data while the half plays does, rather than a
    // transfer's time later.
    using BankHandler = std::function<void(const ClockTick &tick)>;
    // Called on the clock thread once it has asked for its priority and idle states, before
    // the first half-buffer ends.
    using StartHandler = std::function<void(const TimingConditions &conditions)>;

    StreamClock(BankHandler transfer, BankHandler end, StartHandler onStart);
    ~StreamClock();
    StreamClock(const StreamClock &) = delete;
    StreamClock &operator=(const StreamClock &) = delete;

    // Starts at `rate` with half-buffers of `frames`; false when already running.
    bool Start(uint32_t rate, uint32_t frames);
    void Stop();
    bool Running() const { return running_.load(); }

    // Faults: the next half-buffer advances `banks` more; the clock thread stalls once.
    void SkipBanks(uint32_t banks) { skip_.fetch_add(banks); }
    void StallOnce(std::chrono::microseconds duration) { stallMicroseconds_.store(duration.count()); }

private:
    void Run(uint32_t rate, uint32_t frames);
    // Sleeps until `deadlineNs`; false when asked to stop meanwhile.
    bool SleepUntil(int64_t deadlineNs);

    BankHandler transfer_;
    BankHandler end_;
    StartHandler onStart_;
    std::mutex lock_;                   // Start and Stop, one at a time
    std::atomic<uint32_t> stopping_{0}; // a futex word: 1 once Stop asks the thread to end
    std::atomic<bool> running_{false};
    std::atomic<uint32_t> skip_{0};
    std::atomic<int64_t> stallMicroseconds_{0};
    std::thread thread_;
};

} // namespace hardware
