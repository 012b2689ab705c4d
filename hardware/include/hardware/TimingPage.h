// The device's timing page: for each interrupt it raises for a half-buffer, the simulated device
// records when that half was due (its deadline), when its clock thread woke to move the half's
// data, when that was done and when it raised the interrupt, all on CLOCK_MONOTONIC, in a ring
// that another process maps read-only and reads without a request or a lock. It is an instrument of the simulated
// machine beside the register map, which the driver never sees: a benchmark takes its own wake-up timestamp first and
// reads the page afterwards, so the page costs the path it measures nothing.
//
// Each entry is a sequence lock of its own: the writer clears the entry's sequence number,
// writes the fields and then stores the new number with release order; a reader that sees the
// same number before and after copying the fields has a consistent copy. The writer is the
// device's clock thread (or the thread that steps a manual clock), one at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hardware {

// What a reader gets for one interrupt.
struct BankTiming {
    uint64_t sequence;     // interrupts raised through this page, 1 for the first
    uint32_t stream;       // streams started through this page, 1 for the first
    uint32_t counter;      // the bank counter as the interrupt left it (8 bits)
    uint32_t advanced;     // banks the counter moved for this interrupt; more than 1 after a stall
    uint64_t bankIndex;    // banks that ended since the stream started, skipped ones included
    int64_t deadlineNs;    // when the half was due
    int64_t wokeNs;        // when the clock thread woke to move its data, shortly before the deadline
    int64_t transferredNs; // when its data was moved
    int64_t raisedNs;      // when the interrupt was raised: at the deadline, or after a late transfer
};

// The name the device clock's thread carries, so that its CPU can be told from the rest of the
// host's.
inline constexpr char kClockThreadName[] = "vexlo-clock";

// Who ran the stream's time-critical threads and how, as the device host found it.
struct TimingConditions {
    bool clockRealTime = false;   // the clock thread got SCHED_FIFO
    bool processRealTime = false; // every real-time request of the host so far was granted
    bool idleLatencyHeld = false; // /dev/cpu_dma_latency is held at 0 while the stream runs
    int idleLatencyError = 0;     // errno of the failed attempt, 0 when held
    int processor = -1;           // the clock thread is bound to it; -1 for none
    int interruptProcessor = -1;  // where the interrupt threads run; -1 for anywhere
};

struct TimingStream {
    uint32_t stream; // 0 before the first stream
    uint32_t rate;
    uint32_t frames; // per half-buffer
    TimingConditions conditions;
};

class TimingPage {
public:
    static constexpr uint32_t kMagic = 0x56544D47; // "VTMG"
    static constexpr uint32_t kVersion = 1;
    static constexpr size_t kEntries = 1024; // 42 ms of banks at 384 kHz and 16 frames

    // A fresh page: no stream, no entries.
    TimingPage();
    TimingPage(const TimingPage &) = delete;
    TimingPage &operator=(const TimingPage &) = delete;

    // True when this memory holds a page of this layout.
    bool Valid() const;

    // Writer side.
    void StreamStarted(uint32_t rate, uint32_t frames);
    void StreamConditions(const TimingConditions &conditions);
    void Record(uint32_t counter, uint32_t advanced, uint64_t bankIndex, int64_t deadlineNs, int64_t wokeNs,
                int64_t transferredNs, int64_t raisedNs);

    // Reader side. The sequence of the newest entry, 0 before the first.
    uint64_t LastSequence() const { return lastSequence_.load(std::memory_order_acquire); }
    // The entry of `sequence`; false when it was not written yet, was overwritten since, or is
    // being written at this moment.
    bool Read(uint64_t sequence, BankTiming &timing) const;
    TimingStream Stream() const;

private:
    struct alignas(64) Entry {
        std::atomic<uint64_t> sequence{0};
        std::atomic<uint32_t> stream{0};
        std::atomic<uint32_t> counter{0};
        std::atomic<uint32_t> advanced{0};
        std::atomic<uint64_t> bankIndex{0};
        std::atomic<int64_t> deadlineNs{0};
        std::atomic<int64_t> wokeNs{0};
        std::atomic<int64_t> transferredNs{0};
        std::atomic<int64_t> raisedNs{0};
    };

    uint32_t magic_;
    uint32_t version_;
    std::atomic<uint64_t> lastSequence_{0};
    std::atomic<uint32_t> stream_{0};
    std::atomic<uint32_t> rate_{0};
    std::atomic<uint32_t> frames_{0};
    std::atomic<uint32_t> conditionFlags_{0};
    std::atomic<int32_t> idleLatencyError_{0};
    std::atomic<int32_t> processor_{-1};
    std::atomic<int32_t> interruptProcessor_{-1};
    Entry entries_[kEntries];
};

static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free,
              "the page is shared between processes, so its atomics must not need a lock");

} // namespace hardware
