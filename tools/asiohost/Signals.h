// What the host plays and checks: a sine tone, and the loopback pattern, a sequence per channel
// that carries its own frame number, so that a record half can be matched bit for bit to the
// playback half it came from without knowing the device's delay.
#pragma once

#include <asio.h>

#include <cstdint>
#include <span>

namespace asiohost {

// The two sample types a driver of this package streams in; anything else is refused.
enum class SampleFormat { Int32, Float32 };

// The format of an ASIO sample type; false for types the host does not handle.
bool FormatOf(ASIOSampleType type, SampleFormat &format);
const char *FormatName(SampleFormat format);

// Writes `value` (-1..1) as one sample of `format`.
void StoreSample(SampleFormat format, void *at, double value);
// Reads one sample of `format` as -1..1.
double LoadSample(SampleFormat format, const void *at);

// The loopback pattern: for channel c and frame n, a value that walks a sequence of its own per
// channel (n × (2c + 1) modulo 2^22, plus one so it is never zero; it repeats after 2^22 frames),
// stored exactly in either format (an integer's top bits, or a float's mantissa).
uint32_t PatternValue(int channel, uint64_t frame);
void StorePattern(SampleFormat format, void *at, int channel, uint64_t frame);
// `count` samples of the pattern from `frame` on, one after another: what a buffer switch writes.
void StorePatternRun(SampleFormat format, void *at, int channel, uint64_t frame, int count);
// Whether `count` samples at `at` are the pattern from `frame` on.
bool MatchesPatternRun(SampleFormat format, const void *at, int channel, uint64_t frame, int count);

// Matches what one channel records to what it played, half by half.
class PatternChecker {
public:
    PatternChecker() = default;
    PatternChecker(int channel, SampleFormat format) : channel_(channel), format_(format) {}

    // Checks one record half of `frames` samples. Silence before the first pattern is the
    // device's delay; after it, every half must continue the sequence where the last one ended.
    // A half that holds the sequence whole but from another point is a dropout (a half the host
    // or the device missed, so that older or newer audio came back): counted apart, and the
    // check goes on from there. A half made of two runs of the sequence (the device took it while
    // the host was still writing it, so its end is what the buffer held before) is a late half.
    // Anything else is a corrupted half: samples no run of this channel's sequence holds.
    void Check(const void *half, int frames);

    bool Locked() const { return locked_; }
    uint64_t HalvesMatched() const { return matched_; }
    uint64_t HalvesMismatched() const { return mismatched_; }
    uint64_t Dropouts() const { return dropouts_; }
    uint64_t LateHalves() const { return late_; }
    // The frame the first matched half started with: how far behind the playback it runs.
    uint64_t FirstFrame() const { return firstFrame_; }

private:
    bool Matches(const void *half, int frames, uint64_t first) const;
    // The frame number (modulo 2^22) a pattern value of this channel stands for.
    uint64_t FrameOf(uint32_t value) const;

    int channel_ = 0;
    SampleFormat format_ = SampleFormat::Int32;
    bool locked_ = false;
    uint64_t expected_ = 0;
    uint64_t firstFrame_ = 0;
    uint64_t matched_ = 0;
    uint64_t mismatched_ = 0;
    uint64_t dropouts_ = 0;
    uint64_t late_ = 0;
};

} // namespace asiohost
