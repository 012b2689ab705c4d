// The samples the benchmark plays, and the bookkeeping that says what the record halves must
// carry in loopback.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace latency {

// Frame f of bank b on channel c: a value mixed from b and c, plus f. Every bank, channel and
// frame differs from its neighbours, so a half that the device took while it still held an
// older bank's samples, or only part of the new ones, never matches.
uint32_t PatternSample(uint64_t bank, uint32_t channel, uint32_t frame);
void WritePattern(uint32_t *half, uint32_t frames, uint64_t bank, uint32_t channel);
bool MatchesPattern(const uint32_t *half, uint32_t frames, uint64_t bank, uint32_t channel);

// The same over every channel of a bank: `buffers[c]` is channel c's buffer, `offset` the first
// frame of the half. Each channel's half lies on a page of its own, so these walk a page per
// channel; they touch the next channels' halves ahead so that the address translations and
// cache misses of several channels overlap instead of coming one after another.
void WriteBank(std::span<uint32_t *const> buffers, size_t offset, uint32_t frames, uint64_t bank);
bool MatchesBank(std::span<const uint32_t *const> buffers, size_t offset, uint32_t frames, uint64_t bank);

// Which banks the client wrote its pattern for, and which bank's pattern a record half must
// therefore carry. The device takes a playback half as it starts to play, when the other half
// ends, and in loopback writes it back into the same record half as it ends. So the record half
// of bank m holds the playback half taken at bank m - 1, which the client wrote after the
// interrupt of bank m - 2: one period to write it, as on an interface.
class LoopbackLedger {
public:
    void Written(uint64_t bank);
    // The bank whose pattern the record half of `bank` must carry: none when the client did not
    // write it (as for a bank the device skipped, which raised no interrupt).
    std::optional<uint64_t> Expected(uint64_t bank) const;

private:
    static constexpr uint64_t kDistance = 2;
    static constexpr size_t kRemembered = 8;

    // Bank + 1 in slot bank % kRemembered, 0 for none.
    std::array<uint64_t, kRemembered> written_{};
};

} // namespace latency
