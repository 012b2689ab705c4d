// The peer: another audio server doing the same work in the same run, so that the stream's figures
// stand beside an established one's on the same machine at the same moment. `--peer jack` runs
// jackd's dummy backend at the cell's rate and period with a client that, every period, checks
// every capture channel it was given and writes every playback channel, as the benchmark's
// streaming thread does with the device's halves.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace latency {

struct PeerResult {
    bool ran = false;
    std::string skipped; // why the peer did not run; empty when it did or was not asked for
    std::string name;    // as the output names it
    // Per period, ns from its deadline to the client's wake-up; after a stall every period that
    // passed gets the time to the wake-up that ended it, as the stream's figures do. The server
    // does not publish its deadlines: they are placed by its earliest wake-up between xruns.
    std::vector<int64_t> latencies;
    uint64_t periods = 0;
    uint64_t xruns = 0;           // the server's own count
    uint64_t lateCycles = 0;      // periods the client finished after the next one began, or never ran
    double serverCpu = 0;         // CPU per second of audio: the server's process (its driver included)
    double clientCpu = 0;         // and the client's process thread
    bool realTime = false;        // the client's thread ran SCHED_FIFO
    uint64_t unexpectedInput = 0; // periods whose capture channels were not the backend's silence

    uint64_t Bad() const { return xruns + lateCycles; }
};

struct PeerSettings {
    uint32_t rate;
    uint32_t frames;
    uint32_t channels;
    std::chrono::milliseconds duration;
};

// Runs the peer for one cell; `skipped` says why when it cannot (jackd not installed, the server
// did not start), and the stream's figures stand alone.
PeerResult RunJackPeer(const PeerSettings &settings);

} // namespace latency
