// A stream as a host runs it: the driver's buffers for the chosen channels, the four callbacks,
// start, a live status line, the driver's reset requests answered by setting the buffers up
// again, stop and dispose. What the audio is comes from a Processor, called on the driver's
// thread once per half-buffer.
#pragma once

#include "Driver.h"
#include "Signals.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace asiohost {

// What the stream runs with after the driver has had its say.
struct StreamShape {
    int channels = 0;    // channels 0..channels-1 of each direction have buffers
    LONG bufferSize = 0; // frames per half
    double rate = 0;
    SampleFormat format = SampleFormat::Float32;
    std::vector<std::array<void *, 2>> inputs; // per channel, half 0 and half 1
    std::vector<std::array<void *, 2>> outputs;
};

class Processor {
public:
    virtual ~Processor() = default;
    // Once the buffers exist, and again after every reset (the shape may have changed).
    virtual bool Prepare(const StreamShape &shape, std::string &error) = 0;
    // On the driver's thread: the half `half` of every buffer, whose first frame is `frame` of
    // the stream. Allocates nothing and waits for nothing.
    virtual void Process(const StreamShape &shape, LONG half, uint64_t frame) = 0;
    // True once it has nothing more to play; the stream then ends.
    virtual bool Finished() const { return false; }
    // Work the main thread does while the stream runs (draining a recording to its file).
    virtual void Service() {}
};

struct StreamRequest {
    std::optional<double> rate;
    std::optional<LONG> bufferSize;
    std::optional<int> channels;
    double seconds = 5;
    bool quiet = false; // no live status line
};

struct StreamSummary {
    double seconds = 0;
    uint64_t switches = 0;
    uint64_t late = 0;
    uint64_t resets = 0;
    uint64_t rateChanges = 0;
    std::optional<uint32_t> missedInterrupts;
    double callbackAverageUs = 0;
    double callbackMaxUs = 0;
    StreamShape shape;
};

// Runs the stream for `request.seconds` (or until the processor has finished); the exit code,
// with `error` saying what failed.
int RunStream(DriverObject &driver, const StreamRequest &request, Processor &processor, StreamSummary &summary,
              std::string &error);

} // namespace asiohost
