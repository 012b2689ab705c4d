#include "WavFile.h"

#include <sndfile.h>

#include <cmath>

namespace asiohost {

bool ReadWav(const std::string &path, Audio &audio, std::string &error)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        error = "cannot read " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    audio.rate = info.samplerate;
    audio.channels = info.channels;
    audio.samples.assign(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels), 0.0);
    sf_count_t read = sf_readf_double(file, audio.samples.data(), info.frames);
    sf_close(file);
    if (read != info.frames) {
        error = path + " ends early: " + std::to_string(read) + " of " + std::to_string(info.frames) + " frames";
        return false;
    }
    return true;
}

bool WriteWav(const std::string &path, const Audio &audio, bool floatSamples, std::string &error)
{
    SF_INFO info{};
    info.samplerate = audio.rate;
    info.channels = audio.channels;
    info.format = SF_FORMAT_WAV | (floatSamples ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_32);
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        error = "cannot write " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    // Samples are written as they are: the stream's full scale is the file's.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    auto frames = static_cast<sf_count_t>(audio.Frames());
    sf_count_t written = sf_writef_double(file, audio.samples.data(), frames);
    bool closed = sf_close(file) == 0;
    if (written != frames || !closed) {
        error = "cannot write all of " + path + " (disk full?)";
        return false;
    }
    return true;
}

Audio Converted(const Audio &audio, int rate, int channels)
{
    Audio out{rate, channels, {}};
    const size_t inFrames = audio.Frames();
    if (inFrames == 0 || audio.rate <= 0) {
        return out;
    }
    const double ratio = static_cast<double>(audio.rate) / rate;
    const auto outFrames = static_cast<size_t>(std::floor(static_cast<double>(inFrames) / ratio));
    out.samples.assign(outFrames * static_cast<size_t>(channels), 0.0);
    for (size_t frame = 0; frame < outFrames; ++frame) {
        double position = static_cast<double>(frame) * ratio;
        auto before = static_cast<size_t>(position);
        size_t after = std::min(before + 1, inFrames - 1);
        double weight = position - static_cast<double>(before);
        for (int channel = 0; channel < channels; ++channel) {
            int source = audio.channels == 1 ? 0 : channel;
            if (source >= audio.channels) {
                continue;
            }
            double a = audio.samples[before * static_cast<size_t>(audio.channels) + static_cast<size_t>(source)];
            double b = audio.samples[after * static_cast<size_t>(audio.channels) + static_cast<size_t>(source)];
            out.samples[frame * static_cast<size_t>(channels) + static_cast<size_t>(channel)] = a + (b - a) * weight;
        }
    }
    return out;
}

} // namespace asiohost
