#include "Loopback.h"

#include <cstdio>
#include <cstring>

namespace asioplugin::test {

namespace {

// 24 bits, so that a float carries them exactly: 5 of the switch, 8 of the channel, 11 of the
// frame.
uint32_t Code(uint32_t switchNumber, uint32_t channel, uint32_t frame)
{
    return (switchNumber & 0x1F) << 19 | (channel & 0xFF) << 11 | (frame & 0x7FF);
}

constexpr float kFloatScale = 16777216.0f; // 2^24: codes become floats in [0, 1)

} // namespace

LoopbackCheck::LoopbackCheck(const std::vector<ASIOBufferInfo> &infos, int frames, SampleFormat format)
    : frames_(static_cast<uint32_t>(frames)), format_(format)
{
    for (const ASIOBufferInfo &info : infos) {
        (info.isInput ? inputs_ : outputs_).push_back(&info);
    }
}

uint32_t LoopbackCheck::Sample(uint32_t code) const
{
    if (format_ == SampleFormat::Fixed) {
        return code << 8; // 24 significant bits in the 32-bit container
    }
    const float value = static_cast<float>(code) / kFloatScale;
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

bool LoopbackCheck::Decode(uint32_t bits, uint32_t &code) const
{
    if (format_ == SampleFormat::Fixed) {
        code = bits >> 8;
    } else {
        float value;
        std::memcpy(&value, &bits, sizeof value);
        if (!(value >= 0.0f && value < 1.0f)) {
            return false;
        }
        code = static_cast<uint32_t>(value * kFloatScale);
    }
    return Sample(code) == bits;
}

void LoopbackCheck::OnSwitch(LONG index)
{
    const uint32_t switchNumber = ++switches_;
    bool everyInputCarried = !inputs_.empty();
    for (const ASIOBufferInfo *input : inputs_) {
        const auto *half = static_cast<const uint32_t *>(input->buffers[index]);
        bool silent = true;
        for (uint32_t frame = 0; frame < frames_ && silent; ++frame) {
            silent = half[frame] == 0;
        }
        if (silent) {
            everyInputCarried = false; // what the device played before the host's first halves
        } else if (!Check(half, static_cast<uint32_t>(input->channelNum))) {
            everyInputCarried = false;
        }
    }
    if (everyInputCarried) {
        ++verified_;
    }
    for (const ASIOBufferInfo *output : outputs_) {
        auto *half = static_cast<uint32_t *>(output->buffers[index]);
        for (uint32_t frame = 0; frame < frames_; ++frame) {
            half[frame] = Sample(Code(switchNumber, static_cast<uint32_t>(output->channelNum), frame));
        }
    }
}

bool LoopbackCheck::Check(const uint32_t *half, uint32_t channel)
{
    uint32_t first = 0;
    if (!Decode(half[0], first) || ((first >> 11) & 0xFF) != (channel & 0xFF) || (first & 0x7FF) != 0) {
        Report(channel, 0, half[0]);
        return false;
    }
    const uint32_t switchNumber = first >> 19;
    for (uint32_t frame = 1; frame < frames_; ++frame) {
        if (half[frame] != Sample(Code(switchNumber, channel, frame))) {
            Report(channel, frame, half[frame]);
            return false;
        }
    }
    return true;
}

void LoopbackCheck::Report(uint32_t channel, uint32_t frame, uint32_t bits)
{
    if (!claimed_.exchange(true)) {
        std::snprintf(mismatch_.data(), mismatch_.size(), "input channel %u, frame %u holds 0x%08x, part of no pattern",
                      channel, frame, bits);
        reported_.store(true, std::memory_order_release);
    }
}

std::string LoopbackCheck::Mismatch() const
{
    return reported_.load(std::memory_order_acquire) ? std::string(mismatch_.data()) : std::string();
}

} // namespace asioplugin::test
