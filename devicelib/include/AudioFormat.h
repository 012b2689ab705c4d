// The audio format model shared by the plug-in and the control panel: sample rates and their
// names, sample formats, buffer sizes and channel counts, the configuration records, and the
// conversions to and from the control protocol's codes. No state, no I/O.
#pragma once

#include <VexloPublic.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

enum class SampleRate : int32_t {
    Hz44100 = 44100,
    Hz48000 = 48000,
    Hz88200 = 88200,
    Hz96000 = 96000,
    Hz176400 = 176400,
    Hz192000 = 192000,
    Hz352800 = 352800,
    Hz384000 = 384000,
};

enum class SampleFormat : int32_t {
    Fixed = 0, // 32-bit little-endian integer samples
    Float = 1, // 32-bit little-endian IEEE floating-point samples
};

// The largest channel count the device offers at each rate it supports.
using ChannelCountsByRate = std::map<SampleRate, uint16_t>;

namespace DeviceConfiguration {

struct SSettings {
    int32_t channelCount;
    int32_t bufferSize;
    SampleRate sampleRate;
    SampleFormat sampleFormat;
};

inline constexpr SSettings kDefaultSettings{64, 1024, SampleRate::Hz48000, SampleFormat::Float};

// The user addresses of the mapped channel buffers; always 256 entries each, used or not.
struct SAudioBuffers {
    std::vector<void *> inputs;
    std::vector<void *> outputs;
};

} // namespace DeviceConfiguration

// The display name ("44.1 kHz" ...), or "(unknown sample rate enum value N)" for any other value.
std::u16string SampleRateName(SampleRate rate);
// The rate whose value is exactly `hertz`; no nearest match.
std::optional<SampleRate> SampleRateFromHz(int32_t hertz);
std::optional<SampleFormat> SampleFormatFromInt(int32_t value);
// The protocol's code of a rate; 3 for a value outside the enumeration.
ULONG RateCodeOf(SampleRate rate);
// The rate of a protocol code; every code but 0-2 and 4-7 (DSD codes included) reads as 96 kHz.
SampleRate SampleRateOfCode(ULONG rateCode);
// The code a settings request carries for a buffer size or channel count: log2(n) - 1, truncated;
// -1 for a count below one.
int32_t SizeCode(int32_t count);
// The channel table reply as a map; a rate listed twice keeps its last count. A count byte
// above the record's 32 entries is taken as 32.
ChannelCountsByRate DecodeChannelTable(const CHANNEL_TABLE_RECORD &reply);
