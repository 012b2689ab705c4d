#include <Pattern.h>

#include <hardware/DmaEngine.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

using latency::LoopbackLedger;
using latency::MatchesBank;
using latency::MatchesPattern;
using latency::WriteBank;
using latency::WritePattern;

constexpr uint32_t kFrames = 32;

TEST(Pattern, AHalfMatchesOnlyTheBankAndChannelItWasWrittenFor)
{
    std::vector<uint32_t> half(kFrames);
    WritePattern(half.data(), kFrames, 100, 7);
    EXPECT_TRUE(MatchesPattern(half.data(), kFrames, 100, 7));
    struct Other {
        uint64_t bank;
        uint32_t channel;
    };
    for (const Other &other : {Other{98, 7}, Other{99, 7}, Other{101, 7}, Other{102, 7}, Other{100, 6}, Other{100, 8},
                               Other{100 + 256, 7}}) {
        EXPECT_FALSE(MatchesPattern(half.data(), kFrames, other.bank, other.channel))
            << "bank " << other.bank << " channel " << other.channel;
    }
}

TEST(Pattern, AHalfTakenWhileItWasBeingWrittenDoesNotMatch)
{
    std::vector<uint32_t> old(kFrames);
    std::vector<uint32_t> fresh(kFrames);
    WritePattern(old.data(), kFrames, 10, 3);
    WritePattern(fresh.data(), kFrames, 12, 3);
    for (uint32_t written : {1u, kFrames / 2, kFrames - 1}) {
        std::vector<uint32_t> mixed = old;
        std::memcpy(mixed.data(), fresh.data(), written * sizeof(uint32_t));
        EXPECT_FALSE(MatchesPattern(mixed.data(), kFrames, 12, 3)) << written << " frames written";
    }
    std::vector<uint32_t> flipped = fresh;
    flipped[kFrames - 1] ^= 0x100;
    EXPECT_FALSE(MatchesPattern(flipped.data(), kFrames, 12, 3)) << "one bit off";
}

// A bank over channel buffers as the driver maps them: one buffer per channel, both halves in it.
TEST(Pattern, ABankIsWrittenIntoItsHalfOfEveryChannelAndMatchesOnlyWhole)
{
    constexpr size_t kChannels = 5;
    std::vector<std::vector<uint32_t>> buffers(kChannels, std::vector<uint32_t>(2 * kFrames, 0));
    std::vector<uint32_t *> channels;
    for (std::vector<uint32_t> &buffer : buffers) {
        channels.push_back(buffer.data());
    }
    const std::vector<const uint32_t *> readable(channels.begin(), channels.end());
    WriteBank(channels, kFrames, kFrames, 40);
    for (size_t channel = 0; channel < kChannels; ++channel) {
        EXPECT_TRUE(MatchesPattern(channels[channel] + kFrames, kFrames, 40, static_cast<uint32_t>(channel)));
        EXPECT_EQ(channels[channel][kFrames - 1], 0u) << "the other half of channel " << channel << " was touched";
    }
    EXPECT_TRUE(MatchesBank(readable, kFrames, kFrames, 40));
    EXPECT_FALSE(MatchesBank(readable, kFrames, kFrames, 41));
    EXPECT_FALSE(MatchesBank(readable, 0, kFrames, 40));
    for (size_t channel : {size_t{0}, kChannels - 1}) {
        buffers[channel][kFrames + 3] ^= 1;
        EXPECT_FALSE(MatchesBank(readable, kFrames, kFrames, 40)) << "channel " << channel << " one bit off";
        buffers[channel][kFrames + 3] ^= 1;
    }
}

TEST(LoopbackLedger, ExpectsThePatternWrittenTwoBanksBefore)
{
    struct Case {
        std::vector<uint64_t> written;
        uint64_t bank;
        std::optional<uint64_t> expected;
    };
    const Case cases[] = {
        {{8}, 10, 8},
        {{7, 8, 9}, 10, 8},
        {{7, 9}, 10, std::nullopt},  // bank 8 never written (or skipped by the device)
        {{}, 1, std::nullopt},       // the stream's first banks
        {{8, 16}, 10, std::nullopt}, // bank 16 took slot 8 over
    };
    for (const Case &c : cases) {
        LoopbackLedger ledger;
        for (uint64_t bank : c.written) {
            ledger.Written(bank);
        }
        EXPECT_EQ(ledger.Expected(c.bank), c.expected) << "bank " << c.bank;
    }
}

// The ledger's rule against the device's own DMA engine: a client that answers every bank at
// once finds each record half holding the pattern the ledger expects; one that answers a bank
// only after the device took that half finds a mismatch there.
class Memory final : public kernel::DmaPort {
public:
    bool Read(ULONG64 address, void *buffer, size_t length) const override
    {
        std::memcpy(buffer, bytes_.data() + address - kBase, length);
        return true;
    }
    bool Write(ULONG64 address, const void *buffer, size_t length) override
    {
        std::memcpy(bytes_.data() + address - kBase, buffer, length);
        return true;
    }
    uint32_t *At(uint64_t address) { return reinterpret_cast<uint32_t *>(bytes_.data() + address - kBase); }

    static constexpr uint64_t kBase = 0x10000000;

private:
    std::vector<uint8_t> bytes_ = std::vector<uint8_t>(1 << 20);
};

TEST(LoopbackLedger, AgreesWithTheDevicesDmaEngine)
{
    constexpr uint32_t kChannels = 4;
    constexpr uint64_t kLateBank = 20;
    Memory memory;
    std::array<uint64_t, hardware::DmaEngine::kChannels> playback{};
    std::array<uint64_t, hardware::DmaEngine::kChannels> record{};
    for (uint32_t channel = 0; channel < kChannels; ++channel) {
        playback[channel] = Memory::kBase + channel * 0x4000;
        record[channel] = Memory::kBase + 0x80000 + channel * 0x4000;
    }
    auto engine = std::make_unique<hardware::DmaEngine>();
    engine->Configure({48000, kFrames, kChannels, false}, playback, record);

    LoopbackLedger ledger;
    std::map<uint64_t, bool> verdicts; // bank -> record half matched
    for (uint64_t bank = 1; bank <= 40; ++bank) {
        const uint32_t half = bank & 1;
        engine->TransferHalf(memory, half, bank);
        // The client's wake-up for this bank: check what came back, then write this bank's half.
        if (std::optional<uint64_t> expected = ledger.Expected(bank)) {
            bool matched = true;
            for (uint32_t channel = 0; channel < kChannels; ++channel) {
                matched =
                    matched && MatchesPattern(memory.At(record[channel]) + half * kFrames, kFrames, *expected, channel);
            }
            verdicts[bank] = matched;
        }
        auto write = [&](uint64_t answered) {
            for (uint32_t channel = 0; channel < kChannels; ++channel) {
                WritePattern(memory.At(playback[channel]) + (answered & 1) * kFrames, kFrames, answered, channel);
            }
            ledger.Written(answered);
        };
        if (bank == kLateBank) {
            continue; // answered only after the device took the half (below)
        }
        if (bank == kLateBank + 1) {
            // Too late: the engine took that half as it started to play, with this bank's
            // transfer above.
            write(kLateBank);
        }
        write(bank);
    }
    ASSERT_FALSE(verdicts.empty());
    for (const auto &[bank, matched] : verdicts) {
        EXPECT_EQ(matched, bank != kLateBank + 2) << "bank " << bank;
    }
    EXPECT_TRUE(verdicts.contains(kLateBank + 2)) << "the late half was checked";
}

} // namespace
