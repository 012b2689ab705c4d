#include "Stream.h"

#include "DriverStatistics.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace asiohost {

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void RaiseToMax(std::atomic<int64_t> &maximum, int64_t value)
{
    int64_t seen = maximum.load(std::memory_order_relaxed);
    while (value > seen && !maximum.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}

// What the callbacks reach: they are plain functions, so a host keeps one stream's state where
// they find it. Written by the driver's thread, read by the main thread's status line.
struct Live {
    Processor *processor = nullptr;
    const StreamShape *shape = nullptr;
    int64_t periodNanoseconds = 0;
    uint64_t frame = 0;     // the driver's thread's own
    int64_t lastSwitch = 0; // the driver's thread's own
    std::atomic<uint64_t> switches{0};
    std::atomic<uint64_t> late{0};
    std::atomic<int64_t> callbackTotal{0};
    std::atomic<int64_t> callbackMax{0};
    std::atomic<uint64_t> samplePosition{0};
    std::atomic<bool> resetRequested{false};
    std::atomic<uint64_t> rateChanges{0};
    std::atomic<double> announcedRate{0};
};

Live live;

void Switch(LONG half, const ASIOTime *time)
{
    const int64_t start = NowNanoseconds();
    // A switch that comes more than half a period after it was due found the host late.
    if (live.lastSwitch != 0 && start - live.lastSwitch > live.periodNanoseconds * 3 / 2) {
        live.late.fetch_add(1, std::memory_order_relaxed);
    }
    live.lastSwitch = start;
    live.processor->Process(*live.shape, half, live.frame);
    live.frame += static_cast<uint64_t>(live.shape->bufferSize);
    if (time != nullptr && (time->timeInfo.flags & kSamplePositionValid) != 0) {
        live.samplePosition.store(uint64_t{time->timeInfo.samplePosition.hi} << 32 | time->timeInfo.samplePosition.lo,
                                  std::memory_order_relaxed);
    }
    const int64_t spent = NowNanoseconds() - start;
    live.callbackTotal.fetch_add(spent, std::memory_order_relaxed);
    RaiseToMax(live.callbackMax, spent);
    live.switches.fetch_add(1, std::memory_order_release);
}

void OnBufferSwitch(LONG doubleBufferIndex, ASIOBool)
{
    Switch(doubleBufferIndex, nullptr);
}

ASIOTime *OnBufferSwitchTimeInfo(ASIOTime *params, LONG doubleBufferIndex, ASIOBool)
{
    Switch(doubleBufferIndex, params);
    return params;
}

void OnSampleRateDidChange(ASIOSampleRate rate)
{
    live.announcedRate.store(rate);
    live.rateChanges.fetch_add(1);
}

LONG OnAsioMessage(LONG selector, LONG value, void *, double *)
{
    switch (selector) {
    case kAsioSelectorSupported:
        return value == kAsioResetRequest || value == kAsioEngineVersion || value == kAsioResyncRequest ||
                       value == kAsioLatenciesChanged || value == kAsioSupportsTimeInfo
                   ? 1
                   : 0;
    case kAsioEngineVersion: return 2;
    case kAsioResetRequest:
        // Answered from the main thread, never inside the driver's call.
        live.resetRequested.store(true);
        return 1;
    case kAsioResyncRequest:
    case kAsioLatenciesChanged:
    case kAsioSupportsTimeInfo: return 1;
    default: return 0;
    }
}

ASIOCallbacks callbacks{OnBufferSwitch, OnSampleRateDidChange, OnAsioMessage, OnBufferSwitchTimeInfo};

std::string Failure(const DriverObject &driver, const char *call, ASIOError result)
{
    std::string message = driver.ErrorMessage();
    return std::string(call) + " failed (" + std::to_string(result) + ")" + (message.empty() ? "" : ": " + message);
}

// Sets the rate, then reads back what the driver runs with and makes its buffers.
class Buffers {
public:
    Buffers(DriverObject &driver, const StreamRequest &request) : driver_(driver), request_(request) {}
    ~Buffers() { Dispose(); }

    // After a reset the driver's configuration holds (another program may have changed it): its
    // rate and buffer size, and no more channels than it now offers.
    void FollowTheDriver()
    {
        request_.rate.reset();
        request_.bufferSize.reset();
        channelsAtMost_ = true;
    }

    bool Create(StreamShape &shape, std::string &error)
    {
        if (request_.rate) {
            if (driver_->canSampleRate(*request_.rate) != ASE_OK) {
                error = "the driver cannot run at " + std::to_string(static_cast<long>(*request_.rate)) + " Hz";
                return false;
            }
            if (ASIOError result = driver_->setSampleRate(*request_.rate); result != ASE_OK) {
                error = Failure(driver_, "setSampleRate", result);
                return false;
            }
        }
        LONG inputs = 0;
        LONG outputs = 0;
        LONG minimum = 0;
        LONG maximum = 0;
        LONG preferred = 0;
        LONG granularity = 0;
        double rate = 0;
        if (ASIOError result = driver_->getChannels(&inputs, &outputs); result != ASE_OK) {
            error = Failure(driver_, "getChannels", result);
            return false;
        }
        if (ASIOError result = driver_->getBufferSize(&minimum, &maximum, &preferred, &granularity); result != ASE_OK) {
            error = Failure(driver_, "getBufferSize", result);
            return false;
        }
        if (ASIOError result = driver_->getSampleRate(&rate); result != ASE_OK) {
            error = Failure(driver_, "getSampleRate", result);
            return false;
        }
        LONG available = std::min(inputs, outputs);
        if (request_.channels && channelsAtMost_) {
            request_.channels = std::min(*request_.channels, static_cast<int>(available));
        }
        if (request_.channels && (*request_.channels < 1 || *request_.channels > available)) {
            error = "the driver offers " + std::to_string(available) + " channels each way, not " +
                    std::to_string(*request_.channels);
            return false;
        }
        shape.channels = request_.channels.value_or(static_cast<int>(available));
        shape.bufferSize = request_.bufferSize.value_or(preferred);
        shape.rate = rate;
        if (shape.bufferSize < minimum || shape.bufferSize > maximum) {
            error = "the driver takes buffers of " + std::to_string(minimum) + " to " + std::to_string(maximum) +
                    " frames, not " + std::to_string(shape.bufferSize);
            return false;
        }
        ASIOChannelInfo info{};
        info.channel = 0;
        info.isInput = ASIOFalse;
        if (driver_->getChannelInfo(&info) != ASE_OK || !FormatOf(info.type, shape.format)) {
            error = "the driver streams samples of type " + std::to_string(info.type) +
                    ", which this host does not play (32-bit integer or float only)";
            return false;
        }

        infos_.assign(static_cast<size_t>(2 * shape.channels), ASIOBufferInfo{});
        for (int channel = 0; channel < shape.channels; ++channel) {
            infos_[static_cast<size_t>(channel)] = ASIOBufferInfo{ASIOTrue, channel, {nullptr, nullptr}};
            infos_[static_cast<size_t>(shape.channels + channel)] =
                ASIOBufferInfo{ASIOFalse, channel, {nullptr, nullptr}};
        }
        ASIOError result =
            driver_->createBuffers(infos_.data(), static_cast<LONG>(infos_.size()), shape.bufferSize, &callbacks);
        if (result != ASE_OK) {
            error = Failure(driver_, "createBuffers", result);
            return false;
        }
        created_ = true;
        shape.inputs.clear();
        shape.outputs.clear();
        for (int channel = 0; channel < shape.channels; ++channel) {
            const ASIOBufferInfo &in = infos_[static_cast<size_t>(channel)];
            const ASIOBufferInfo &out = infos_[static_cast<size_t>(shape.channels + channel)];
            shape.inputs.push_back({in.buffers[0], in.buffers[1]});
            shape.outputs.push_back({out.buffers[0], out.buffers[1]});
        }
        return true;
    }

    void Dispose()
    {
        if (created_) {
            driver_->disposeBuffers();
            created_ = false;
        }
    }

private:
    DriverObject &driver_;
    StreamRequest request_;
    bool channelsAtMost_ = false;
    std::vector<ASIOBufferInfo> infos_;
    bool created_ = false;
};

bool StartStream(DriverObject &driver, Buffers &buffers, StreamShape &shape, Processor &processor, std::string &error)
{
    if (!buffers.Create(shape, error) || !processor.Prepare(shape, error)) {
        return false;
    }
    live.shape = &shape;
    live.processor = &processor;
    live.periodNanoseconds = static_cast<int64_t>(1e9 * shape.bufferSize / shape.rate);
    live.frame = 0;
    live.lastSwitch = 0;
    if (ASIOError result = driver->start(); result != ASE_OK) {
        error = Failure(driver, "start", result);
        return false;
    }
    return true;
}

void PrintStatus(double elapsed, const StreamShape &shape, std::optional<uint32_t> missed, bool terminal)
{
    uint64_t switches = live.switches.load(std::memory_order_acquire);
    double average =
        switches == 0 ? 0 : static_cast<double>(live.callbackTotal.load()) / static_cast<double>(switches) / 1e3;
    std::fprintf(stderr,
                 "%s%6.2f s  %6.0f Hz  %4ld frames  position %10llu  switches %8llu  missed %s  late %llu  "
                 "callback %.1f/%.1f us%s",
                 terminal ? "\r" : "", elapsed, shape.rate, static_cast<long>(shape.bufferSize),
                 static_cast<unsigned long long>(live.samplePosition.load()), static_cast<unsigned long long>(switches),
                 missed ? std::to_string(*missed).c_str() : "-", static_cast<unsigned long long>(live.late.load()),
                 average, static_cast<double>(live.callbackMax.load()) / 1e3, terminal ? "   " : "\n");
    std::fflush(stderr);
}

} // namespace

int RunStream(DriverObject &driver, const StreamRequest &request, Processor &processor, StreamSummary &summary,
              std::string &error)
{
    live.switches = 0;
    live.late = 0;
    live.callbackTotal = 0;
    live.callbackMax = 0;
    live.samplePosition = 0;
    live.resetRequested = false;
    live.rateChanges = 0;

    StreamShape shape;
    Buffers buffers(driver, request);
    if (!StartStream(driver, buffers, shape, processor, error)) {
        return kExitStreamFailed;
    }
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    DriverStatistics statistics;
    const auto begin = Clock::now();
    auto nextStatus = begin;
    uint64_t resets = 0;
    int code = kExitOk;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        processor.Service();
        double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        if (live.resetRequested.exchange(false)) {
            // As hosts answer it: stop, dispose, and set everything up again as the driver now is.
            driver->stop();
            buffers.Dispose();
            ++resets;
            if (!request.quiet) {
                std::fprintf(stderr, "%sthe driver asked for a reset: setting the stream up again\n",
                             terminal ? "\n" : "");
            }
            buffers.FollowTheDriver();
            if (!StartStream(driver, buffers, shape, processor, error)) {
                code = kExitStreamFailed;
                break;
            }
        }
        if (!request.quiet && Clock::now() >= nextStatus) {
            PrintStatus(elapsed, shape, statistics.MissedInterrupts(), terminal);
            nextStatus += std::chrono::milliseconds(terminal ? 100 : 1000);
        }
        if (elapsed >= request.seconds || processor.Finished()) {
            break;
        }
    }
    summary.missedInterrupts = statistics.MissedInterrupts();
    driver->stop();
    processor.Service();
    buffers.Dispose();
    if (!request.quiet && terminal) {
        std::fprintf(stderr, "\n");
    }
    summary.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    summary.switches = live.switches.load();
    summary.late = live.late.load();
    summary.resets = resets;
    summary.rateChanges = live.rateChanges.load();
    summary.callbackAverageUs = summary.switches == 0 ? 0
                                                      : static_cast<double>(live.callbackTotal.load()) /
                                                            static_cast<double>(summary.switches) / 1e3;
    summary.callbackMaxUs = static_cast<double>(live.callbackMax.load()) / 1e3;
    summary.shape = shape;
    live.processor = nullptr;
    live.shape = nullptr;
    return code;
}

} // namespace asiohost
