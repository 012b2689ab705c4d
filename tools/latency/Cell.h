// One cell of the benchmark: a stream at one rate, buffer size and channel count, run as a
// streaming client runs it, with every bank timed against the device's deadline and every
// played half checked bit-exact through loopback.
#pragma once

#include "DeviceHost.h"
#include "Floor.h"
#include "Peer.h"

#include <hardware/TimingPage.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace latency {

// Where the streaming thread runs: on the processor that takes the device host's interrupts
// (which its timing page names), wherever the scheduler puts it, or on a given processor.
constexpr int kHostsProcessor = -2;
constexpr int kAnyProcessor = -1;

struct CellSettings {
    uint32_t rate;
    uint32_t frames;   // per half-buffer
    uint32_t channels; // per direction
    bool floatSamples;
    std::chrono::milliseconds duration;
    int processor; // kHostsProcessor, kAnyProcessor or a processor number
};

// What the main thread shows while a cell runs; written by the streaming thread.
struct CellProgress {
    std::atomic<uint64_t> answered{0};
    std::atomic<uint64_t> lateHalves{0};
    std::atomic<int64_t> worstNs{0};
    std::atomic<uint64_t> missed{0}; // written by the main thread from the driver's count
};

struct CellResult {
    CellSettings settings{};
    std::string error;             // empty when the cell ran to its end
    uint64_t banks = 0;            // banks the device ended in the measured window
    uint64_t answered = 0;         // wake-ups that answered a bank
    uint64_t unanswered = 0;       // banks no wake-up answered (their halves were never written)
    uint64_t staleWakes = 0;       // wake-ups that found no new bank of their parity
    uint64_t verified = 0;         // record halves checked against the pattern
    uint64_t mismatched = 0;       // checked halves that did not carry it: written too late
    uint64_t missedInterrupts = 0; // the driver's count over the window
    uint64_t clockJumps = 0;       // answered banks for which the device's clock itself moved more than one
    // Per deadline, nanoseconds, as the floors count them: from each bank's deadline to the first
    // wake-up that answered it or a later bank (after a stall, every bank that passed unanswered
    // gets the time to the wake-up that ended the stall).
    std::vector<int64_t> wake;
    // Per answered bank: the stages (deadline to the device's interrupt, the device's DMA of the
    // half, which it does just before the deadline, interrupt to the client's wake-up), and
    // deadline to the end of the client's work on the bank.
    std::vector<int64_t> raise, dma, delivery, done;
    double hostCpu = 0;      // CPU seconds per second of audio: the device host's process,
    double hostClockCpu = 0; // of it the simulated device's clock thread (hardware),
    double interruptCpu = 0; // and its interrupt threads (the product's ISR and DPC);
    double clientCpu = 0;    // the benchmark's streaming thread (wake-up, check, write)
    // Seconds per second of audio that the clock, interrupt and streaming threads waited, ready to
    // run, for a processor: above nothing only when the processors were short.
    double chainWait = 0;
    bool clientRealTime = false;
    std::string clientRefusal;
    int clientProcessor = -1;    // the streaming thread was bound to it; -1 for none
    std::string memoryLockError; // why this process's memory was not locked; empty when it was
    hardware::TimingConditions host{};
    FloorResult floor; // the timer floor, measured beside the stream over the same window
    FloorResult chain; // the chain floor, likewise
    PeerResult peer;   // the peer at the same settings, run after the stream when asked for
    // Empty when the stream's threads had the processors they need; else why the cell's figures
    // mean nothing (a processor busier than it can be).
    std::string unsustainable;

    // Halves the device played without the client's samples for them.
    uint64_t LateHalves() const { return mismatched + unanswered; }
};

// Runs the cell on `device`, and its floor beside it; `progress` is updated as it goes.
CellResult RunCell(const DeviceHost &host, const HostDevice &device, const CellSettings &settings,
                   CellProgress &progress, const std::function<void()> &tick);

} // namespace latency
