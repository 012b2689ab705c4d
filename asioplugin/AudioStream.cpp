#include "AudioStream.h"

#include "HostNotices.h"
#include "SplitCount.h"

#include <DriverClient.h>

#include <avrt.h>
#include <mmsystem.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// The thread's stream, for the host's calls from inside a callback.
thread_local const AudioStream *streamOfThisThread = nullptr;

constexpr DWORD kSignalTimeoutMs = 5000;
// What each channel block holds, whatever the buffer size: 4096 32-bit samples.
constexpr size_t kChannelBlockBytes = 4096 * sizeof(uint32_t);
constexpr ULONG kTimeInfoValid = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;

} // namespace

std::unique_ptr<AudioStream> AudioStream::create(StreamParameters parameters, Failure &failure, DWORD &error)
{
    std::unique_ptr<MappedAudioBuffers> buffers = MappedAudioBuffers::map(parameters.handle.get());
    if (!buffers) {
        failure = Failure::NoBuffers;
        return nullptr;
    }
    wil::UniqueObject stopEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!stopEvent) {
        error = GetLastError();
        failure = Failure::NoStopEvent;
        return nullptr;
    }
    failure = Failure::None;
    return std::unique_ptr<AudioStream>(
        new AudioStream(std::move(parameters), std::move(buffers), std::move(stopEvent)));
}

AudioStream::AudioStream(StreamParameters parameters, std::unique_ptr<MappedAudioBuffers> buffers,
                         wil::UniqueObject stopEvent)
    : sampleRate_(parameters.sampleRate), handle_(std::move(parameters.handle)), bufferSize_(parameters.bufferSize),
      supportsTimeInfo_(parameters.supportsTimeInfo), callbacks_(parameters.callbacks),
      lastSampleRate_(parameters.sampleRate), buffers_(std::move(buffers)), stopEvent_(std::move(stopEvent))
{
}

AudioStream::~AudioStream()
{
    // Owners join the thread before they let a stream go; one that did not is waited for here,
    // but for an orphan, whose own thread is what frees it.
    if (thread_ && !orphaned_) {
        SetEvent(stopEvent_.get());
        WaitForSingleObject(thread_->get(), INFINITE);
    }
}

bool AudioStream::start(DWORD &error)
{
    if (thread_) {
        return true;
    }
    // Made before the thread, so that no running thread is left without an owner.
    auto thread = std::make_shared<wil::UniqueObject>();
    ResetEvent(stopEvent_.get());
    samplePosition_ = 0.0;
    position_.publish({samplePosition_, systemTime_});
    end_ = End::None;
    thread->reset(CreateThread(nullptr, 0, &AudioStream::threadMain, this, 0, nullptr));
    if (!*thread) {
        error = GetLastError();
        return false;
    }
    thread_ = std::move(thread);
    stopRequested_ = false;
    return true;
}

void AudioStream::requestStop()
{
    if (thread_) {
        SetEvent(stopEvent_.get());
        stopRequested_ = true;
    }
}

void AudioStream::joined()
{
    thread_.reset();
    stopRequested_ = false;
}

const AudioStream *AudioStream::ofThisThread()
{
    return streamOfThisThread;
}

void AudioStream::resumeFromStreamingThread()
{
    ResetEvent(stopEvent_.get());
    stopRequested_ = false;
    samplePosition_ = 0.0;
    position_.publish({samplePosition_, systemTime_});
}

void AudioStream::orphan(std::unique_ptr<AudioStream> stream)
{
    AudioStream &self = *stream;
    self.requestStop();
    self.orphaned_ = true;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&AudioStream::threadMain),
                       &self.plugin_);
    self.self_ = std::move(stream);
}

void AudioStream::requestReset(HostNotices &notices) const
{
    notices.resetRequest(callbacks_.asioMessage);
}

void AudioStream::setSampleRate(int32_t rate, HostNotices &notices)
{
    sampleRate_.store(rate, std::memory_order_relaxed);
    notices.sampleRateDidChange(callbacks_.sampleRateDidChange, static_cast<ASIOSampleRate>(rate));
}

std::string AudioStream::endReason() const
{
    const std::string error = std::to_string(endError_.load());
    switch (end_.load()) {
    case End::None: break;
    case End::TimedOut: return "The Thunderbolt driver gave no buffer signal for 5 seconds; the stream was stopped.";
    case End::NoEvents:
        return "The audio stream could not create its buffer events (error " + error + "); it was not started.";
    case End::WaitFailed:
        return "The audio stream's wait for the driver's buffer signal failed (error " + error + "); it was stopped.";
    }
    return {};
}

DWORD WINAPI AudioStream::threadMain(LPVOID parameter)
{
    auto *stream = static_cast<AudioStream *>(parameter);
    stream->run();
    if (!stream->self_) {
        return 0;
    }
    // An orphan: nobody else will free it, and once it is gone the module may go too.
    HMODULE plugin = stream->plugin_;
    std::unique_ptr<AudioStream> self = std::move(stream->self_);
    self.reset();
    FreeLibraryAndExitThread(plugin, 0);
}

void AudioStream::run()
{
    streamOfThisThread = this;
    DWORD taskIndex = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &taskIndex);
    if (task != nullptr) {
        AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL);
    }
    wil::UniqueObject bank0(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    wil::UniqueObject bank1(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!bank0 || !bank1) {
        endedBy(End::NoEvents, GetLastError());
        requestResetFromStreamingThread();
    } else {
        SetBufferEvents(handle_.get(), bank0.get(), bank1.get());
        zeroBuffers(true);
        StartStreaming(handle_.get());
        stream(bank0.get(), bank1.get());
        zeroBuffers(false);
        // The device plays out what it has already fetched before it is told to stop.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
        StopStreaming(handle_.get());
        SetBufferEvents(handle_.get(), nullptr, nullptr);
    }
    if (task != nullptr) {
        AvRevertMmThreadCharacteristics(task);
    }
    streamOfThisThread = nullptr;
}

void AudioStream::stream(HANDLE bank0, HANDLE bank1)
{
    // Built once: the earlier handle wins when several are signalled, so a stop is never
    // starved by the banks.
    const HANDLE waitList[] = {stopEvent_.get(), bank0, bank1};
    for (;;) {
        const DWORD signalled = WaitForMultipleObjects(3, waitList, FALSE, kSignalTimeoutMs);
        switch (signalled) {
        case WAIT_OBJECT_0: return;
        case WAIT_OBJECT_0 + 1: dispatchBufferSwitch(0); break;
        case WAIT_OBJECT_0 + 2: dispatchBufferSwitch(1); break;
        case WAIT_TIMEOUT:
            endedBy(End::TimedOut, 0);
            requestResetFromStreamingThread();
            return;
        default:
            // Waits on three events fail only when something is badly wrong: waiting on would
            // spin, so the stream ends as it does when the driver falls silent.
            endedBy(End::WaitFailed, GetLastError());
            requestResetFromStreamingThread();
            return;
        }
    }
}

// The per-switch path: one timer read, a few sums, one callback; nothing allocated, nothing
// locked.
void AudioStream::dispatchBufferSwitch(LONG bank)
{
    systemTime_ = static_cast<double>(timeGetTime()) * 1'000'000.0;
    const int32_t rate = sampleRate_.load(std::memory_order_relaxed);
    samplePosition_ += bufferSize_;
    position_.publish({samplePosition_, systemTime_});
    if (supportsTimeInfo_) {
        ASIOTime time{};
        time.timeInfo.speed = 1.0;
        time.timeInfo.systemTime = splitCount<ASIOTimeStamp>(systemTime_);
        time.timeInfo.samplePosition = splitCount<ASIOSamples>(samplePosition_);
        time.timeInfo.sampleRate = static_cast<ASIOSampleRate>(rate);
        time.timeInfo.flags = rate == lastSampleRate_ ? kTimeInfoValid : 0;
        callbacks_.bufferSwitchTimeInfo(&time, bank, ASIOTrue);
    } else {
        callbacks_.bufferSwitch(bank, ASIOTrue);
    }
    lastSampleRate_ = rate;
}

void AudioStream::zeroBuffers(bool inputsToo) const
{
    const DeviceConfiguration::SAudioBuffers &buffers = buffers_->addresses();
    for (void *output : buffers.outputs) {
        if (output != nullptr) {
            std::memset(output, 0, kChannelBlockBytes);
        }
    }
    if (inputsToo) {
        for (void *input : buffers.inputs) {
            if (input != nullptr) {
                std::memset(input, 0, kChannelBlockBytes);
            }
        }
    }
}

void AudioStream::endedBy(End why, DWORD error)
{
    endError_ = error;
    end_ = why;
}

void AudioStream::requestResetFromStreamingThread() const
{
    if (callbacks_.asioMessage != nullptr) {
        callbacks_.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
}
