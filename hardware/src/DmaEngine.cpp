#include <hardware/DmaEngine.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace hardware {

namespace {

constexpr uint32_t kSineTableSize = 4096;
constexpr double kTestFrequencyStep = 375.0;
constexpr float kTestAmplitude = 0.25f;

uint32_t ToSampleBits(float value, bool floatSamples)
{
    if (floatSamples) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof(bits));
        return bits;
    }
    return static_cast<uint32_t>(static_cast<int32_t>(value * 2147483647.0f));
}

} // namespace

DmaEngine::DmaEngine()
    : lastPlayed_(static_cast<size_t>(kChannels) * kMaxFrames, 0), scratch_(kMaxFrames, 0), silence_(kMaxFrames, 0),
      sineTable_(kSineTableSize)
{
    for (uint32_t i = 0; i < kSineTableSize; ++i) {
        sineTable_[i] = kTestAmplitude * static_cast<float>(std::sin(2.0 * M_PI * i / kSineTableSize));
    }
}

void DmaEngine::Configure(const StreamFormat &format, const std::array<uint64_t, kChannels> &playback,
                          const std::array<uint64_t, kChannels> &record)
{
    format_ = format;
    format_.channels = std::min(format_.channels, kChannels);
    format_.frames = std::min(format_.frames, kMaxFrames);
    playback_ = playback;
    record_ = record;
    std::fill(lastPlayed_.begin(), lastPlayed_.end(), 0);
}

void DmaEngine::FillTestSignal(uint32_t channel, uint64_t halfNumber, uint32_t *samples) const
{
    // Phase steps through the table so that channel c sounds at (c + 1) x 375 Hz.
    double step = kTestFrequencyStep * (channel + 1) * kSineTableSize / format_.rate;
    uint64_t first = halfNumber * format_.frames;
    for (uint32_t i = 0; i < format_.frames; ++i) {
        uint64_t phase = static_cast<uint64_t>(static_cast<double>(first + i) * step);
        samples[i] = ToSampleBits(sineTable_[phase % kSineTableSize], format_.floatSamples);
    }
}

void DmaEngine::TransferHalf(kernel::DmaPort &port, uint32_t half, uint64_t halfNumber)
{
    const size_t bytes = static_cast<size_t>(format_.frames) * sizeof(uint32_t);
    const uint64_t ending = static_cast<uint64_t>(half & 1) * bytes;
    const uint64_t starting = static_cast<uint64_t>((half & 1) ^ 1) * bytes;
    const SignalMode mode = mode_.load(std::memory_order_relaxed);
    // Kept side by side at the stream's size, so a bank touches as few pages as it can.
    auto played = [this](uint32_t channel) { return &lastPlayed_[static_cast<size_t>(channel) * format_.frames]; };
    for (uint32_t channel = 0; channel < format_.channels; ++channel) {
        if (record_[channel] == 0) {
            continue;
        }
        switch (mode) {
        case SignalMode::Silence: port.Write(record_[channel] + ending, silence_.data(), bytes); break;
        case SignalMode::TestSignal:
            FillTestSignal(channel, halfNumber, scratch_.data());
            port.Write(record_[channel] + ending, scratch_.data(), bytes);
            break;
        case SignalMode::Loopback:
            // What played while this half was recorded.
            port.Write(record_[channel] + ending, played(channel), bytes);
            break;
        }
    }
    // Taken as it starts to play, as an interface plays it from the switch on: last, so that as
    // little as can be of the transfer comes between the take and the deadline, and a client
    // that writes the half later is late. In loopback it comes back as it ends.
    for (uint32_t channel = 0; channel < format_.channels; ++channel) {
        if (playback_[channel] != 0) {
            port.Read(playback_[channel] + starting, mode == SignalMode::Loopback ? played(channel) : scratch_.data(),
                      bytes);
        }
    }
}

} // namespace hardware
