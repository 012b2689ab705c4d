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
// therefore carry. The simulated device takes a playback half when that half ends (at its
// bank's deadline) and, in loopback, writes it to the other record half when the next half
// ends. So the record half of bank m holds the playback half taken at bank m - 1, which the
// client wrote after the interrupt of bank m - 3, two halves before the device took it.
class LoopbackLedger {
public:
    void Written(uint64_t bank);
    // The bank whose pattern the record half of `bank` must carry: none when the client did not
    // write it, or when the device skipped bank - 1 (`advanced`, the banks the counter moved
    // for `bank`, above 2), so that it never took that half.
    std::optional<uint64_t> Expected(uint64_t bank, uint32_t advanced) const;

private:
    static constexpr uint64_t kDistance = 3;
    static constexpr size_t kRemembered = 8;

    // Bank + 1 in slot bank % kRemembered, 0 for none.
    std::array<uint64_t, kRemembered> written_{};
};

} // namespace latency
