#include <AudioFormat.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

struct RateEntry {
    SampleRate rate;
    const char16_t *name;
};

// In protocol-code order: a rate's position is its code.
constexpr RateEntry kRates[] = {
    {SampleRate::Hz44100, u"44.1 kHz"},   {SampleRate::Hz48000, u"48 kHz"},     {SampleRate::Hz88200, u"88.2 kHz"},
    {SampleRate::Hz96000, u"96 kHz"},     {SampleRate::Hz176400, u"176.4 kHz"}, {SampleRate::Hz192000, u"192 kHz"},
    {SampleRate::Hz352800, u"352.8 kHz"}, {SampleRate::Hz384000, u"384 kHz"},
};

constexpr ULONG kFallbackRateCode = RateCode96000;

const RateEntry *Find(SampleRate rate)
{
    auto entry = std::find_if(std::begin(kRates), std::end(kRates), [&](const RateEntry &e) { return e.rate == rate; });
    return entry != std::end(kRates) ? entry : nullptr;
}

} // namespace

std::u16string SampleRateName(SampleRate rate)
{
    if (const RateEntry *entry = Find(rate)) {
        return entry->name;
    }
    std::string digits = std::to_string(static_cast<int32_t>(rate));
    return u"(unknown sample rate enum value " + std::u16string(digits.begin(), digits.end()) + u")";
}

std::optional<SampleRate> SampleRateFromHz(int32_t hertz)
{
    if (const RateEntry *entry = Find(static_cast<SampleRate>(hertz))) {
        return entry->rate;
    }
    return std::nullopt;
}

std::optional<SampleFormat> SampleFormatFromInt(int32_t value)
{
    if (value == static_cast<int32_t>(SampleFormat::Fixed) || value == static_cast<int32_t>(SampleFormat::Float)) {
        return static_cast<SampleFormat>(value);
    }
    return std::nullopt;
}

ULONG RateCodeOf(SampleRate rate)
{
    const RateEntry *entry = Find(rate);
    return entry != nullptr ? static_cast<ULONG>(entry - std::begin(kRates)) : kFallbackRateCode;
}

SampleRate SampleRateOfCode(ULONG rateCode)
{
    return rateCode < std::size(kRates) ? kRates[rateCode].rate : SampleRate::Hz96000;
}

int32_t SizeCode(int32_t count)
{
    // No count below one has a code; the logarithm would not be a number.
    if (count < 1) {
        return -1;
    }
    return static_cast<int32_t>(std::log2(static_cast<double>(count)) - 1.0);
}

ChannelCountsByRate DecodeChannelTable(const CHANNEL_TABLE_RECORD &reply)
{
    ChannelCountsByRate counts;
    ULONG entries = std::min<ULONG>(reply.count, VEXLO_MAX_RATE_ENTRIES);
    for (ULONG i = 0; i < entries; ++i) {
        counts[SampleRateOfCode(reply.entries[i].rateCode)] = reply.entries[i].maxChannels;
    }
    return counts;
}
