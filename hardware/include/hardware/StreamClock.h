// The device's sample clock: while streaming it ends one half-buffer every bufferSize frames
// at the configured rate, on its own high-priority thread with absolute deadlines. The bank
// counter follows the clock, so after a stall it shows every bank that elapsed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace hardware {

// Sample rate of a rate code; none for the DSD codes and the codes that are no rate, which
// the clock refuses to run at.
std::optional<uint32_t> SampleRateOfCode(uint32_t rateCode);

class StreamClock {
public:
    // Called on the clock thread for each half-buffer that ends, with the number of banks the
    // clock advanced (more than one after a stall or an injected skip).
    using BankHandler = std::function<void(uint32_t advanced)>;

    explicit StreamClock(BankHandler onBank);
    ~StreamClock();
    StreamClock(const StreamClock &) = delete;
    StreamClock &operator=(const StreamClock &) = delete;

    // Starts at `rate` with half-buffers of `frames`; false when already running.
    bool Start(uint32_t rate, uint32_t frames);
    void Stop();
    bool Running() const { return running_.load(); }

    // Deadline of the half-buffer that ended last, in CLOCK_MONOTONIC nanoseconds.
    int64_t LastDeadline() const { return lastDeadline_.load(std::memory_order_acquire); }

    // Faults: the next half-buffer advances `banks` more; the clock thread stalls once.
    void SkipBanks(uint32_t banks) { skip_.fetch_add(banks); }
    void StallOnce(std::chrono::microseconds duration) { stallMicroseconds_.store(duration.count()); }

private:
    void Run(uint32_t rate, uint32_t frames);

    BankHandler onBank_;
    std::mutex lock_;
    std::condition_variable stopRequested_;
    bool stopping_ = false;
    std::atomic<bool> running_{false};
    std::atomic<int64_t> lastDeadline_{0};
    std::atomic<uint32_t> skip_{0};
    std::atomic<int64_t> stallMicroseconds_{0};
    std::thread thread_;
};

} // namespace hardware
