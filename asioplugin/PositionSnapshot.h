// The stream's sample position and the system time of its last buffer switch, written by the
// streaming thread at every switch and read by host threads without a lock: a sequence count
// that is odd while a write is under way, so that a reader never takes a position from one
// switch with the time of another. The writer never waits.
#pragma once

#include <atomic>
#include <cstdint>

class PositionSnapshot {
public:
    struct Value {
        double samplePosition = 0.0; // samples since start
        double systemTime = 0.0;     // nanoseconds
    };

    // The streaming thread only (or a host thread while no streaming thread runs).
    void publish(const Value &value)
    {
        const uint32_t sequence = sequence_.load(std::memory_order_relaxed);
        sequence_.store(sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        samplePosition_.store(value.samplePosition, std::memory_order_relaxed);
        systemTime_.store(value.systemTime, std::memory_order_relaxed);
        sequence_.store(sequence + 2, std::memory_order_release);
    }

    Value read() const
    {
        for (;;) {
            const uint32_t before = sequence_.load(std::memory_order_acquire);
            Value value{samplePosition_.load(std::memory_order_relaxed), systemTime_.load(std::memory_order_relaxed)};
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before) {
                return value;
            }
        }
    }

private:
    std::atomic<uint32_t> sequence_{0};
    std::atomic<double> samplePosition_{0.0};
    std::atomic<double> systemTime_{0.0};
};
