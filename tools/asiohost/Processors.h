// What a stream plays and records: a tone, a file, a recording to a file, and the loopback check.
#pragma once

#include "Stream.h"
#include "WavFile.h"

#include <sndfile.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace asiohost {

// A sine on every active output, at half of full scale.
class TonePlayer final : public Processor {
public:
    explicit TonePlayer(double hertz) : hertz_(hertz) {}
    bool Prepare(const StreamShape &shape, std::string &error) override;
    void Process(const StreamShape &shape, LONG half, uint64_t frame) override;

private:
    double hertz_;
    double rate_ = 0;
};

// A file, channel for channel (a mono file on every channel), then silence; finished once the
// last frame has been handed to the driver.
class FilePlayer final : public Processor {
public:
    explicit FilePlayer(Audio audio) : audio_(std::move(audio)) {}
    bool Prepare(const StreamShape &shape, std::string &error) override;
    void Process(const StreamShape &shape, LONG half, uint64_t frame) override;
    bool Finished() const override { return finished_.load(); }

private:
    Audio audio_;
    uint64_t played_ = 0;
    std::atomic<bool> finished_{false};
};

// Every active input into a WAV file, through a ring the main thread drains: the driver's
// thread writes no file. A ring that overflows counts the frames it lost.
class Recorder final : public Processor {
public:
    explicit Recorder(std::string path) : path_(std::move(path)) {}
    ~Recorder() override;
    bool Prepare(const StreamShape &shape, std::string &error) override;
    void Process(const StreamShape &shape, LONG half, uint64_t frame) override;
    void Service() override;

    // Closes the file; false with `error` when it could not be written whole.
    bool Finish(std::string &error);
    uint64_t FramesLost() const { return lost_.load(); }
    uint64_t FramesWritten() const { return written_; }

private:
    std::string path_;
    SNDFILE *file_ = nullptr;
    int channels_ = 0;
    SampleFormat format_ = SampleFormat::Float32;
    std::vector<float> ring_; // frames of `channels_` samples
    size_t capacityFrames_ = 0;
    std::atomic<uint64_t> head_{0}; // frames written by the driver's thread
    std::atomic<uint64_t> tail_{0}; // frames drained by the main thread
    std::atomic<uint64_t> lost_{0};
    uint64_t written_ = 0;
    bool writeFailed_ = false;
};

// The loopback check: the pattern on every active output, and each input matched against it.
class Loopback final : public Processor {
public:
    bool Prepare(const StreamShape &shape, std::string &error) override;
    void Process(const StreamShape &shape, LONG half, uint64_t frame) override;

    struct ChannelResult {
        bool locked;
        uint64_t matched;
        uint64_t mismatched;
        uint64_t dropouts;
        uint64_t late;
        uint64_t delayFrames;
    };
    // Per channel, once the stream has stopped.
    std::vector<ChannelResult> Results() const;

private:
    std::vector<PatternChecker> checkers_;
    std::vector<uint64_t> delays_; // per channel: frames from playing a half to recording it
};

} // namespace asiohost
