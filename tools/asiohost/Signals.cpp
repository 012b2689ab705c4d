#include "Signals.h"

#include <cmath>
#include <cstring>

namespace asiohost {

namespace {

constexpr uint32_t kPatternBits = 22;
// Samples carry value × 2^-24 (float) or value × 2^8 (integer): exact either way.
constexpr double kFloatScale = 16777216.0;
constexpr uint64_t kPatternModulus = uint64_t{1} << kPatternBits;

uint32_t LoadBits(const void *at)
{
    uint32_t bits;
    std::memcpy(&bits, at, sizeof bits);
    return bits;
}

// The pattern value a stored sample holds, or 0 for a sample the pattern cannot have written.
uint32_t PatternOfSample(SampleFormat format, const void *at)
{
    if (format == SampleFormat::Int32) {
        uint32_t bits = LoadBits(at);
        uint32_t value = bits >> 8;
        return (bits & 0xFFu) == 0 && value >= 1 && value <= kPatternModulus ? value : 0;
    }
    float sample;
    std::memcpy(&sample, at, sizeof sample);
    double scaled = static_cast<double>(sample) * kFloatScale;
    return scaled >= 1.0 && scaled <= static_cast<double>(kPatternModulus) && scaled == std::floor(scaled)
               ? static_cast<uint32_t>(scaled)
               : 0;
}

// The inverse of an odd number modulo 2^22, by Newton's iteration (each step doubles the bits).
uint64_t InverseOfOdd(uint64_t odd)
{
    uint64_t inverse = odd; // right to 3 bits for any odd number
    for (int i = 0; i < 4; ++i) {
        inverse = inverse * (2 - odd * inverse) % kPatternModulus;
    }
    return inverse % kPatternModulus;
}

} // namespace

bool FormatOf(ASIOSampleType type, SampleFormat &format)
{
    if (type == ASIOSTInt32LSB) {
        format = SampleFormat::Int32;
        return true;
    }
    if (type == ASIOSTFloat32LSB) {
        format = SampleFormat::Float32;
        return true;
    }
    return false;
}

const char *FormatName(SampleFormat format)
{
    return format == SampleFormat::Int32 ? "32-bit integer" : "32-bit float";
}

void StoreSample(SampleFormat format, void *at, double value)
{
    value = std::fmax(-1.0, std::fmin(1.0, value));
    if (format == SampleFormat::Float32) {
        float sample = static_cast<float>(value);
        std::memcpy(at, &sample, sizeof sample);
        return;
    }
    auto sample = static_cast<int32_t>(std::lround(value * 2147483647.0));
    std::memcpy(at, &sample, sizeof sample);
}

double LoadSample(SampleFormat format, const void *at)
{
    if (format == SampleFormat::Float32) {
        float sample;
        std::memcpy(&sample, at, sizeof sample);
        return sample;
    }
    int32_t sample;
    std::memcpy(&sample, at, sizeof sample);
    return static_cast<double>(sample) / 2147483648.0;
}

uint32_t PatternValue(int channel, uint64_t frame)
{
    uint64_t step = 2 * static_cast<uint64_t>(channel) + 1;
    return static_cast<uint32_t>((frame % kPatternModulus) * step % kPatternModulus) + 1;
}

void StorePattern(SampleFormat format, void *at, int channel, uint64_t frame)
{
    uint32_t value = PatternValue(channel, frame);
    if (format == SampleFormat::Int32) {
        uint32_t bits = value << 8;
        std::memcpy(at, &bits, sizeof bits);
        return;
    }
    float sample = static_cast<float>(static_cast<double>(value) / kFloatScale);
    std::memcpy(at, &sample, sizeof sample);
}

namespace {

// The stored bits of pattern value `value`.
uint32_t PatternBits(SampleFormat format, uint32_t value)
{
    if (format == SampleFormat::Int32) {
        return value << 8;
    }
    float sample = static_cast<float>(value) * static_cast<float>(1.0 / kFloatScale);
    uint32_t bits;
    std::memcpy(&bits, &sample, sizeof bits);
    return bits;
}

// Walks the pattern from `frame` on, a step per sample, without a division per sample.
template <typename Visit>
bool WalkPattern(SampleFormat format, int channel, uint64_t frame, int count, Visit &&visit)
{
    const auto step = static_cast<uint32_t>((2 * static_cast<uint64_t>(channel) + 1) % kPatternModulus);
    uint32_t value = PatternValue(channel, frame);
    for (int k = 0; k < count; ++k) {
        if (!visit(k, PatternBits(format, value))) {
            return false;
        }
        value += step;
        if (value > kPatternModulus) {
            value -= static_cast<uint32_t>(kPatternModulus);
        }
    }
    return true;
}

} // namespace

void StorePatternRun(SampleFormat format, void *at, int channel, uint64_t frame, int count)
{
    auto *samples = static_cast<unsigned char *>(at);
    WalkPattern(format, channel, frame, count, [samples](int k, uint32_t bits) {
        std::memcpy(samples + 4 * k, &bits, sizeof bits);
        return true;
    });
}

bool MatchesPatternRun(SampleFormat format, const void *at, int channel, uint64_t frame, int count)
{
    const auto *samples = static_cast<const unsigned char *>(at);
    return WalkPattern(format, channel, frame, count,
                       [samples](int k, uint32_t bits) { return LoadBits(samples + 4 * k) == bits; });
}

uint64_t PatternChecker::FrameOf(uint32_t value) const
{
    uint64_t step = 2 * static_cast<uint64_t>(channel_) + 1;
    return (static_cast<uint64_t>(value) - 1) * InverseOfOdd(step) % kPatternModulus;
}

bool PatternChecker::Matches(const void *half, int frames, uint64_t first) const
{
    return MatchesPatternRun(format_, half, channel_, first, frames);
}

void PatternChecker::Check(const void *half, int frames)
{
    if (!locked_) {
        uint32_t value = PatternOfSample(format_, half);
        if (value == 0) {
            return; // silence, or what was there before the pattern arrived
        }
        uint64_t first = FrameOf(value);
        if (!Matches(half, frames, first)) {
            ++mismatched_;
            return;
        }
        locked_ = true;
        firstFrame_ = first;
        expected_ = first + static_cast<uint64_t>(frames);
        ++matched_;
        return;
    }
    if (Matches(half, frames, expected_)) {
        ++matched_;
        expected_ += static_cast<uint64_t>(frames);
        return;
    }
    uint32_t value = PatternOfSample(format_, half);
    uint64_t first = value == 0 ? 0 : FrameOf(value);
    if (value != 0 && Matches(half, frames, first)) {
        ++dropouts_;
        expected_ = first + static_cast<uint64_t>(frames);
        return;
    }
    // Torn: one run of the sequence up to some point, then another (the device took the half
    // while the host was still writing it, so part of it is what the buffer held before).
    const auto *samples = static_cast<const unsigned char *>(half);
    uint64_t head = value != 0 ? first : expected_;
    int split = 0;
    while (split < frames && MatchesPatternRun(format_, samples + 4 * split, channel_, head + split, 1)) {
        ++split;
    }
    uint32_t rest = split < frames ? PatternOfSample(format_, samples + 4 * split) : 0;
    if (split > 0 && rest != 0 &&
        MatchesPatternRun(format_, samples + 4 * split, channel_, FrameOf(rest), frames - split)) {
        ++late_;
        expected_ += static_cast<uint64_t>(frames);
        return;
    }
    ++mismatched_;
    expected_ += static_cast<uint64_t>(frames);
}

} // namespace asiohost
