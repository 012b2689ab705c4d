#include <AudioFormat.h>

#include <gtest/gtest.h>

namespace {

TEST(AudioFormat, RatesHaveTheirNamesAndOthersTheFallbackText)
{
    const struct {
        int32_t value;
        const char16_t *name;
    } cases[] = {
        {44100, u"44.1 kHz"},
        {48000, u"48 kHz"},
        {88200, u"88.2 kHz"},
        {96000, u"96 kHz"},
        {176400, u"176.4 kHz"},
        {192000, u"192 kHz"},
        {352800, u"352.8 kHz"},
        {384000, u"384 kHz"},
        {12345, u"(unknown sample rate enum value 12345)"},
        {-7, u"(unknown sample rate enum value -7)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(SampleRateName(static_cast<SampleRate>(c.value)), c.name);
    }
}

TEST(AudioFormat, ConvertersTakeExactValuesOnly)
{
    EXPECT_EQ(SampleRateFromHz(384000), SampleRate::Hz384000);
    EXPECT_EQ(SampleRateFromHz(44100), SampleRate::Hz44100);
    EXPECT_FALSE(SampleRateFromHz(44000));
    EXPECT_FALSE(SampleRateFromHz(0));
    EXPECT_EQ(SampleFormatFromInt(0), SampleFormat::Fixed);
    EXPECT_EQ(SampleFormatFromInt(1), SampleFormat::Float);
    EXPECT_FALSE(SampleFormatFromInt(2));
    EXPECT_FALSE(SampleFormatFromInt(-1));
}

TEST(AudioFormat, RateCodesRoundTripAndUnknownCodesReadAsNinetySixKilohertz)
{
    const SampleRate rates[] = {SampleRate::Hz44100,  SampleRate::Hz48000,  SampleRate::Hz88200,  SampleRate::Hz96000,
                                SampleRate::Hz176400, SampleRate::Hz192000, SampleRate::Hz352800, SampleRate::Hz384000};
    for (ULONG code = 0; code < 8; ++code) {
        EXPECT_EQ(RateCodeOf(rates[code]), code);
        EXPECT_EQ(SampleRateOfCode(code), rates[code]);
    }
    EXPECT_EQ(RateCodeOf(static_cast<SampleRate>(1)), 3u);
    for (ULONG code : {8u, 10u, 15u, 4294967295u}) {
        EXPECT_EQ(SampleRateOfCode(code), SampleRate::Hz96000) << code;
    }
}

TEST(AudioFormat, SizeCodesAreLogarithmsMinusOneTruncated)
{
    const struct {
        int32_t count;
        int32_t code;
    } cases[] = {{16, 3}, {32, 4}, {64, 5}, {128, 6}, {256, 7}, {512, 8}, {1024, 9}, {2048, 10}, {100, 5}, {0, -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(SizeCode(c.count), c.code) << c.count;
    }
}

CHANNEL_TABLE_RECORD Table(std::initializer_list<std::pair<ULONG, ULONG>> entries, UCHAR count)
{
    CHANNEL_TABLE_RECORD table{};
    table.count = count;
    ULONG i = 0;
    for (auto [code, channels] : entries) {
        table.entries[i].rateCode = code;
        table.entries[i].maxChannels = static_cast<USHORT>(channels);
        table.entries[i].zero = static_cast<USHORT>(channels >> 16);
        ++i;
    }
    return table;
}

TEST(AudioFormat, ChannelTablesDecodeByRateWithTheLastEntryWinning)
{
    const struct {
        const char *name;
        CHANNEL_TABLE_RECORD table;
        ChannelCountsByRate expected;
    } cases[] = {
        {"96 kHz then DSD64", Table({{3, 64}, {8, 16}}, 2), {{SampleRate::Hz96000, 16}}},
        {"DSD64 then 96 kHz", Table({{8, 16}, {3, 64}}, 2), {{SampleRate::Hz96000, 64}}},
        {"empty", Table({{1, 64}}, 0), {}},
        {"a rate twice", Table({{1, 64}, {1, 32}}, 2), {{SampleRate::Hz48000, 32}}},
        {"low 16 bits of the count", Table({{1, 65600}}, 1), {{SampleRate::Hz48000, 64}}},
        {"only the counted entries", Table({{0, 256}, {1, 256}}, 1), {{SampleRate::Hz44100, 256}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeChannelTable(c.table), c.expected);
    }
}

TEST(AudioFormat, ACountAboveTheTablesRoomReadsNoFurther)
{
    CHANNEL_TABLE_RECORD table{};
    table.count = 200;
    for (ULONG i = 0; i < VEXLO_MAX_RATE_ENTRIES; ++i) {
        table.entries[i].rateCode = 1;
        table.entries[i].maxChannels = static_cast<USHORT>(i + 1);
    }
    EXPECT_EQ(DecodeChannelTable(table), (ChannelCountsByRate{{SampleRate::Hz48000, 32}}));
}

TEST(AudioFormat, DefaultSettingsAreSixtyFourChannelsOf1024FloatFramesAt48Kilohertz)
{
    constexpr DeviceConfiguration::SSettings defaults = DeviceConfiguration::kDefaultSettings;
    EXPECT_EQ(defaults.channelCount, 64);
    EXPECT_EQ(defaults.bufferSize, 1024);
    EXPECT_EQ(defaults.sampleRate, SampleRate::Hz48000);
    EXPECT_EQ(defaults.sampleFormat, SampleFormat::Float);
    static_assert(sizeof(DeviceConfiguration::SSettings) == 16);
}

} // namespace
