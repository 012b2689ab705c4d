#include "Pattern.h"

namespace latency {

namespace {

// splitmix64's finaliser: neighbouring inputs give unrelated outputs.
uint64_t Mix(uint64_t value)
{
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

uint32_t Base(uint64_t bank, uint32_t channel)
{
    return static_cast<uint32_t>(Mix(bank << 8 | (channel & 0xFF)) >> 32);
}

// How many channels ahead the bank loops touch: enough to keep a few translations in flight, few
// enough that what they bring is still there when the loop arrives.
constexpr size_t kChannelsAhead = 2;

} // namespace

uint32_t PatternSample(uint64_t bank, uint32_t channel, uint32_t frame)
{
    return Base(bank, channel) + frame;
}

void WritePattern(uint32_t *half, uint32_t frames, uint64_t bank, uint32_t channel)
{
    const uint32_t base = Base(bank, channel);
    for (uint32_t frame = 0; frame < frames; ++frame) {
        half[frame] = base + frame;
    }
}

bool MatchesPattern(const uint32_t *half, uint32_t frames, uint64_t bank, uint32_t channel)
{
    const uint32_t base = Base(bank, channel);
    uint32_t differences = 0;
    // No early exit: the loop vectorises, and a mismatch is the rare case.
    for (uint32_t frame = 0; frame < frames; ++frame) {
        differences |= half[frame] ^ (base + frame);
    }
    return differences == 0;
}

void WriteBank(std::span<uint32_t *const> buffers, size_t offset, uint32_t frames, uint64_t bank)
{
    for (size_t channel = 0; channel < buffers.size(); ++channel) {
        if (channel + kChannelsAhead < buffers.size()) {
            __builtin_prefetch(buffers[channel + kChannelsAhead] + offset, 1);
        }
        WritePattern(buffers[channel] + offset, frames, bank, static_cast<uint32_t>(channel));
    }
}

bool MatchesBank(std::span<const uint32_t *const> buffers, size_t offset, uint32_t frames, uint64_t bank)
{
    for (size_t channel = 0; channel < buffers.size(); ++channel) {
        if (channel + kChannelsAhead < buffers.size()) {
            __builtin_prefetch(buffers[channel + kChannelsAhead] + offset);
        }
        if (!MatchesPattern(buffers[channel] + offset, frames, bank, static_cast<uint32_t>(channel))) {
            return false;
        }
    }
    return true;
}

void LoopbackLedger::Written(uint64_t bank)
{
    written_[bank % kRemembered] = bank + 1;
}

std::optional<uint64_t> LoopbackLedger::Expected(uint64_t bank) const
{
    if (bank < kDistance) {
        return std::nullopt;
    }
    const uint64_t source = bank - kDistance;
    if (written_[source % kRemembered] != source + 1) {
        return std::nullopt;
    }
    return source;
}

} // namespace latency
