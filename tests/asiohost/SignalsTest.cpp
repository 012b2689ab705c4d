// The host's loopback pattern and its checker: exact in both formats, and every fault a
// device can commit (a dropped half, a half from another channel, one wrong sample) is caught.
#include <Signals.h>
#include <WavFile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace {

using asiohost::PatternChecker;
using asiohost::SampleFormat;

constexpr int kFrames = 32;

std::vector<uint32_t> Half(SampleFormat format, int channel, uint64_t first)
{
    std::vector<uint32_t> half(kFrames);
    for (int k = 0; k < kFrames; ++k) {
        asiohost::StorePattern(format, &half[static_cast<size_t>(k)], channel, first + static_cast<uint64_t>(k));
    }
    return half;
}

class Pattern : public testing::TestWithParam<SampleFormat> {};

TEST_P(Pattern, LocksAfterSilenceAndFollowsTheSequenceAcrossItsWrap)
{
    PatternChecker checker(5, GetParam());
    std::vector<uint32_t> silence(kFrames, 0);
    checker.Check(silence.data(), kFrames);
    EXPECT_FALSE(checker.Locked()) << "silence is the device's delay, not a fault";
    // Near the end of the sequence's period, so that the check crosses its wrap.
    const uint64_t first = (uint64_t{1} << 22) - 2 * kFrames;
    for (int i = 0; i < 4; ++i) {
        std::vector<uint32_t> half = Half(GetParam(), 5, first + static_cast<uint64_t>(i * kFrames));
        checker.Check(half.data(), kFrames);
    }
    EXPECT_TRUE(checker.Locked());
    EXPECT_EQ(checker.FirstFrame(), first);
    EXPECT_EQ(checker.HalvesMatched(), 4u);
    EXPECT_EQ(checker.HalvesMismatched(), 0u);
}

TEST_P(Pattern, CatchesWhatADeviceGetsWrong)
{
    struct Fault {
        const char *what;
        int channel;
        uint64_t first;
        int flipped; // a sample with one bit changed, or -1
    };
    const Fault faults[] = {
        {"a half of another channel", 4, kFrames, -1},
        {"a half of silence after the stream came", 3, kFrames, -2},
        {"one sample off", 3, kFrames, 17},
    };
    for (const Fault &fault : faults) {
        PatternChecker checker(3, GetParam());
        std::vector<uint32_t> first = Half(GetParam(), 3, 0);
        checker.Check(first.data(), kFrames);
        std::vector<uint32_t> next = Half(GetParam(), fault.channel, fault.first);
        if (fault.flipped == -2) {
            next.assign(kFrames, 0);
        } else if (fault.flipped >= 0) {
            next[static_cast<size_t>(fault.flipped)] ^= 0x100;
        }
        checker.Check(next.data(), kFrames);
        EXPECT_EQ(checker.HalvesMismatched(), 1u) << fault.what;
    }
}

TEST_P(Pattern, ADroppedHalfIsADropoutAndTheCheckGoesOnFromThere)
{
    PatternChecker checker(3, GetParam());
    for (uint64_t first : {uint64_t{0}, uint64_t{2 * kFrames}, uint64_t{3 * kFrames}}) {
        std::vector<uint32_t> half = Half(GetParam(), 3, first);
        checker.Check(half.data(), kFrames);
    }
    EXPECT_EQ(checker.Dropouts(), 1u);
    EXPECT_EQ(checker.HalvesMismatched(), 0u);
    EXPECT_EQ(checker.HalvesMatched(), 2u);
}

TEST_P(Pattern, AHalfTheDeviceTookWhileTheHostWroteItIsLateNotCorrupted)
{
    PatternChecker checker(3, GetParam());
    for (uint64_t first : {uint64_t{0}, uint64_t{kFrames}}) {
        std::vector<uint32_t> half = Half(GetParam(), 3, first);
        checker.Check(half.data(), kFrames);
    }
    // The third half: its first ten samples new, the rest still what the first half held.
    std::vector<uint32_t> torn = Half(GetParam(), 3, 0);
    std::vector<uint32_t> fresh = Half(GetParam(), 3, 2 * kFrames);
    std::copy(fresh.begin(), fresh.begin() + 10, torn.begin());
    checker.Check(torn.data(), kFrames);
    EXPECT_EQ(checker.LateHalves(), 1u);
    EXPECT_EQ(checker.HalvesMismatched(), 0u);
    std::vector<uint32_t> next = Half(GetParam(), 3, 3 * kFrames);
    checker.Check(next.data(), kFrames);
    EXPECT_EQ(checker.HalvesMatched(), 3u) << "the check goes on in step";
}

INSTANTIATE_TEST_SUITE_P(BothFormats, Pattern, testing::Values(SampleFormat::Int32, SampleFormat::Float32),
                         [](const testing::TestParamInfo<SampleFormat> &format) {
                             return format.param == SampleFormat::Int32 ? "Int32" : "Float32";
                         });

TEST(Pattern, ChannelsNeverShareAValueAtOneFrame)
{
    for (uint64_t frame : {uint64_t{0}, uint64_t{1}, uint64_t{12345}}) {
        std::vector<uint32_t> seen;
        for (int channel = 0; channel < 256; ++channel) {
            seen.push_back(asiohost::PatternValue(channel, frame));
        }
        std::sort(seen.begin(), seen.end());
        // Frame 0 is 1 on every channel: the sequences are told apart from the next frame on.
        if (frame != 0) {
            EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "frame " << frame;
        }
    }
}

TEST(WavFile, WritesAndReadsBackExactlyAndConvertsOnRequest)
{
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "vexlo-asiohost-wav-test.wav";
    asiohost::Audio audio{48000, 2, {0.5, -0.25, 0.125, 1.0 / 1024, -1.0, 0.0}};
    std::string error;
    for (bool floatSamples : {true, false}) {
        ASSERT_TRUE(asiohost::WriteWav(path.string(), audio, floatSamples, error)) << error;
        asiohost::Audio back;
        ASSERT_TRUE(asiohost::ReadWav(path.string(), back, error)) << error;
        EXPECT_EQ(back.rate, 48000);
        ASSERT_EQ(back.samples.size(), audio.samples.size());
        // Float files hold the samples exactly; 32-bit integer files to within one step.
        const double step = floatSamples ? 0.0 : 1.0 / 2147483647.0;
        for (size_t i = 0; i < audio.samples.size(); ++i) {
            EXPECT_NEAR(back.samples[i], audio.samples[i], step)
                << (floatSamples ? "float" : "integer") << " sample " << i;
        }
    }
    std::filesystem::remove(path);

    asiohost::Audio mono{24000, 1, {0.0, 1.0}};
    asiohost::Audio converted = asiohost::Converted(mono, 48000, 2);
    EXPECT_EQ(converted.samples, (std::vector<double>{0.0, 0.0, 0.5, 0.5, 1.0, 1.0, 1.0, 1.0}));
    EXPECT_FALSE(asiohost::ReadWav("/nonexistent.wav", mono, error));
    EXPECT_NE(error.find("/nonexistent.wav"), std::string::npos);
}

} // namespace
