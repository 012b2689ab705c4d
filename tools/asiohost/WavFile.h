// WAV files in and out, as interleaved double samples (-1..1) in memory.
#pragma once

#include <string>
#include <vector>

namespace asiohost {

struct Audio {
    int rate = 0;
    int channels = 0;
    std::vector<double> samples; // interleaved: frame after frame, channel after channel

    size_t Frames() const { return channels == 0 ? 0 : samples.size() / static_cast<size_t>(channels); }
};

// The whole file; false with `error` saying what is wrong with it.
bool ReadWav(const std::string &path, Audio &audio, std::string &error);
// 32-bit samples: integer or float, as the stream ran.
bool WriteWav(const std::string &path, const Audio &audio, bool floatSamples, std::string &error);

// The same audio at another rate (linear interpolation) and channel count (a mono file goes to
// every channel; otherwise channels are taken in order and missing ones are silent).
Audio Converted(const Audio &audio, int rate, int channels);

} // namespace asiohost
