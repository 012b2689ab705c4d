#include "Processors.h"

#include <cmath>
#include <numbers>

namespace asiohost {

namespace {

void *SampleAt(void *half, size_t index)
{
    return static_cast<unsigned char *>(half) + 4 * index;
}

const void *SampleAt(const void *half, size_t index)
{
    return static_cast<const unsigned char *>(half) + 4 * index;
}

} // namespace

bool TonePlayer::Prepare(const StreamShape &shape, std::string &error)
{
    if (hertz_ <= 0 || hertz_ >= shape.rate / 2) {
        error = "a tone of " + std::to_string(hertz_) + " Hz cannot be played at " +
                std::to_string(static_cast<long>(shape.rate)) + " Hz (it must lie between 0 and half the rate)";
        return false;
    }
    rate_ = shape.rate;
    return true;
}

void TonePlayer::Process(const StreamShape &shape, LONG half, uint64_t frame)
{
    for (LONG k = 0; k < shape.bufferSize; ++k) {
        // The phase from the frame number itself: no drift over a long run.
        double phase = std::fmod(static_cast<double>(frame + static_cast<uint64_t>(k)) * hertz_ / rate_, 1.0);
        double value = 0.5 * std::sin(2 * std::numbers::pi * phase);
        for (const std::array<void *, 2> &output : shape.outputs) {
            StoreSample(shape.format, SampleAt(output[static_cast<size_t>(half)], static_cast<size_t>(k)), value);
        }
    }
}

bool FilePlayer::Prepare(const StreamShape &shape, std::string &error)
{
    if (audio_.rate != static_cast<int>(shape.rate)) {
        error = "the file runs at " + std::to_string(audio_.rate) + " Hz and the stream at " +
                std::to_string(static_cast<long>(shape.rate)) + " Hz (--rate " + std::to_string(audio_.rate) +
                " plays it at its own rate; --convert converts it)";
        return false;
    }
    if (audio_.channels != 1 && audio_.channels != shape.channels) {
        error = "the file has " + std::to_string(audio_.channels) + " channels and the stream " +
                std::to_string(shape.channels) + " (--channels " + std::to_string(audio_.channels) +
                " plays it as it is; --convert converts it)";
        return false;
    }
    return true;
}

void FilePlayer::Process(const StreamShape &shape, LONG half, uint64_t)
{
    const size_t frames = audio_.Frames();
    for (LONG k = 0; k < shape.bufferSize; ++k, ++played_) {
        for (size_t channel = 0; channel < shape.outputs.size(); ++channel) {
            double value = 0;
            if (played_ < frames) {
                size_t source = audio_.channels == 1 ? 0 : channel;
                value = audio_.samples[played_ * static_cast<size_t>(audio_.channels) + source];
            }
            StoreSample(shape.format,
                        SampleAt(shape.outputs[channel][static_cast<size_t>(half)], static_cast<size_t>(k)), value);
        }
    }
    if (played_ >= frames) {
        finished_.store(true);
    }
}

Recorder::~Recorder()
{
    if (file_ != nullptr) {
        sf_close(file_);
    }
}

bool Recorder::Prepare(const StreamShape &shape, std::string &error)
{
    if (file_ != nullptr) {
        if (shape.channels == channels_ && shape.format == format_) {
            return true; // a reset that changed nothing the file records
        }
        error = "the driver changed the channel count or format while recording; " + path_ + " keeps what came before";
        return false;
    }
    channels_ = shape.channels;
    format_ = shape.format;
    SF_INFO info{};
    info.samplerate = static_cast<int>(shape.rate);
    info.channels = channels_;
    info.format = SF_FORMAT_WAV | (format_ == SampleFormat::Float32 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_32);
    file_ = sf_open(path_.c_str(), SFM_WRITE, &info);
    if (file_ == nullptr) {
        error = "cannot write " + path_ + ": " + sf_strerror(nullptr);
        return false;
    }
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    // Two seconds of room: the main thread drains it every few milliseconds.
    capacityFrames_ = static_cast<size_t>(shape.rate) * 2;
    ring_.assign(capacityFrames_ * static_cast<size_t>(channels_), 0.0f);
    return true;
}

void Recorder::Process(const StreamShape &shape, LONG half, uint64_t)
{
    uint64_t head = head_.load(std::memory_order_relaxed);
    uint64_t tail = tail_.load(std::memory_order_acquire);
    for (LONG k = 0; k < shape.bufferSize; ++k) {
        if (head - tail >= capacityFrames_) {
            lost_.fetch_add(static_cast<uint64_t>(shape.bufferSize - k), std::memory_order_relaxed);
            break;
        }
        float *frame = &ring_[(head % capacityFrames_) * static_cast<size_t>(channels_)];
        for (int channel = 0; channel < channels_; ++channel) {
            const void *at = SampleAt(
                static_cast<const void *>(shape.inputs[static_cast<size_t>(channel)][static_cast<size_t>(half)]),
                static_cast<size_t>(k));
            frame[channel] = static_cast<float>(LoadSample(shape.format, at));
        }
        ++head;
    }
    head_.store(head, std::memory_order_release);
}

void Recorder::Service()
{
    uint64_t head = head_.load(std::memory_order_acquire);
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    while (tail < head && file_ != nullptr) {
        size_t at = tail % capacityFrames_;
        auto count = static_cast<sf_count_t>(std::min<uint64_t>(head - tail, capacityFrames_ - at));
        if (sf_writef_float(file_, &ring_[at * static_cast<size_t>(channels_)], count) != count) {
            writeFailed_ = true;
        }
        tail += static_cast<uint64_t>(count);
        written_ += static_cast<uint64_t>(count);
    }
    tail_.store(tail, std::memory_order_release);
}

bool Recorder::Finish(std::string &error)
{
    Service();
    bool closed = file_ == nullptr || sf_close(file_) == 0;
    file_ = nullptr;
    if (writeFailed_ || !closed) {
        error = "cannot write all of " + path_ + " (disk full?)";
        return false;
    }
    return true;
}

bool Loopback::Prepare(const StreamShape &shape, std::string &)
{
    // Each setup (the first, and each after a reset) starts the sequences anew.
    checkers_.clear();
    for (int channel = 0; channel < shape.channels; ++channel) {
        checkers_.emplace_back(channel, shape.format);
    }
    delays_.assign(checkers_.size(), 0);
    return true;
}

void Loopback::Process(const StreamShape &shape, LONG half, uint64_t frame)
{
    const auto index = static_cast<size_t>(half);
    for (size_t channel = 0; channel < checkers_.size(); ++channel) {
        PatternChecker &checker = checkers_[channel];
        bool wasLocked = checker.Locked();
        checker.Check(shape.inputs[channel][index], shape.bufferSize);
        if (!wasLocked && checker.Locked()) {
            delays_[channel] = frame - checker.FirstFrame();
        }
        StorePatternRun(shape.format, shape.outputs[channel][index], static_cast<int>(channel), frame,
                        static_cast<int>(shape.bufferSize));
    }
}

std::vector<Loopback::ChannelResult> Loopback::Results() const
{
    std::vector<ChannelResult> results;
    for (size_t channel = 0; channel < checkers_.size(); ++channel) {
        const PatternChecker &checker = checkers_[channel];
        results.push_back({checker.Locked(), checker.HalvesMatched(), checker.HalvesMismatched(), checker.Dropouts(),
                           checker.LateHalves(), delays_[channel] % (uint64_t{1} << 22)});
    }
    return results;
}

} // namespace asiohost
