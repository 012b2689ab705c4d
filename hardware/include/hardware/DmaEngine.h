// The device's DMA engine, as an interface's: at the end of each half-buffer it writes that half
// of every active record channel and reads the other half, which starts to play, of every
// active playback channel, in the configured sample format, at the physical addresses the
// channel tables gave when the stream started.
#pragma once

#include <kernel/DmaPort.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace hardware {

// What the record channels carry.
enum class SignalMode {
    Silence,    // zeros
    TestSignal, // a sine per channel, channel c at (c + 1) x 375 Hz, a quarter of full scale
    Loopback,   // each played half comes back in the same half of the same record channel as
                // it ends: a client's half written after bank n is recorded by bank n + 2
};

struct StreamFormat {
    uint32_t rate;
    uint32_t frames;   // per half-buffer
    uint32_t channels; // per direction, at most 256
    bool floatSamples;
};

class DmaEngine {
public:
    static constexpr uint32_t kChannels = 256;
    static constexpr uint32_t kMaxFrames = 2048;

    DmaEngine();

    // Called when a stream starts: the format and where each channel's buffer lies (0 where the
    // channel tables name no buffer, which the engine then leaves alone).
    void Configure(const StreamFormat &format, const std::array<uint64_t, kChannels> &playback,
                   const std::array<uint64_t, kChannels> &record);
    // Half `half` ends: writes it on every active record channel and takes the other half of
    // every active playback channel; `halfNumber` counts halves since the start and keeps the
    // test signal continuous. Allocates nothing.
    void TransferHalf(kernel::DmaPort &port, uint32_t half, uint64_t halfNumber);

    const StreamFormat &Format() const { return format_; }
    void SetMode(SignalMode mode) { mode_.store(mode); }
    SignalMode Mode() const { return mode_.load(); }

private:
    void FillTestSignal(uint32_t channel, uint64_t halfNumber, uint32_t *samples) const;

    StreamFormat format_{48000, 64, 0, true};
    std::array<uint64_t, kChannels> playback_{};
    std::array<uint64_t, kChannels> record_{};
    std::atomic<SignalMode> mode_{SignalMode::Loopback};
    // The half each channel plays now, returned on the record side as it ends.
    std::vector<uint32_t> lastPlayed_;
    std::vector<uint32_t> scratch_;
    const std::vector<uint32_t> silence_;
    std::vector<float> sineTable_;
};

} // namespace hardware
