// The driver object's buffers and stream: createBuffers hands the host the driver-mapped
// addresses, start and stop run the streaming thread, disposeBuffers lets it all go.
#include "AsioPlugin.h"

#include "AsioPluginGuard.h"
#include "SplitCount.h"

#include <DriverClient.h>

#include <algorithm>
#include <bit>

namespace {

constexpr char kNotStoppedFirst[] = "Calling createBuffers but audio was not stopped first.";
constexpr char kNoBuffers[] = "Unable to retrieve audio buffers from the Thunderbolt driver.";
constexpr char kStartWithoutBuffers[] = "Starting stream, but createBuffers has not been called.";
constexpr char kStopWithoutBuffers[] = "Stopping stream, but createBuffers has not been called.";
constexpr char kNullPosition[] = "null pointer when asking for sample position.";
constexpr char kPositionWithoutBuffers[] = "Asking for sample position, but createBuffers has not been called.";
constexpr char kNoCallbacks[] = "createBuffers needs the host's callbacks; none were given.";
constexpr char kNoBufferSwitch[] = "createBuffers needs the host's bufferSwitch callback; none was given.";
constexpr char kNoTimeInfoSwitch[] =
    "The host takes time information but gave no bufferSwitchTimeInfo callback to createBuffers.";
constexpr char kPreviousStreamRunning[] =
    "createBuffers was called from inside a buffer switch before the previous stream had ended.";

constexpr int32_t kMaxChannels = 256;

// A size outside these would put half 1 past its channel's block.
bool offeredBufferSize(LONG size)
{
    return size >= kMinBufferSize && size <= kMaxBufferSize && std::has_single_bit(static_cast<uint32_t>(size));
}

std::string withError(const char *text, DWORD error)
{
    return std::string(text) + " (error " + std::to_string(error) + ").";
}

} // namespace

ASIOError CAsioPlugin::createBuffers(ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize,
                                     ASIOCallbacks *callbacks) noexcept
{
    // Asked before the lock is taken: a host may call the driver from inside asioMessage. A
    // host without asioMessage is asked nothing.
    bool supportsTimeInfo = false;
    if (callbacks != nullptr && callbacks->asioMessage != nullptr) {
        supportsTimeInfo = callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
    }
    return serialised([&](Lock &lock, HostNotices &) {
        return createBuffersLocked(lock, bufferInfos, numChannels, bufferSize, callbacks, supportsTimeInfo);
    });
}

ASIOError CAsioPlugin::createBuffersLocked(Lock &lock, ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize,
                                           const ASIOCallbacks *callbacks, bool supportsTimeInfo)
{
    // A stream disposed of from inside its buffer switch still holds the mapping that a new one
    // would share: it goes first.
    if (!settleStreams(lock)) {
        return ASE_InvalidMode;
    }
    if (!device) {
        return ASE_NotPresent;
    }
    // What the stream could not work with is refused before anything changes.
    if (callbacks == nullptr) {
        errorMessage = kNoCallbacks;
        return ASE_InvalidParameter;
    }
    if (supportsTimeInfo ? callbacks->bufferSwitchTimeInfo == nullptr : callbacks->bufferSwitch == nullptr) {
        errorMessage = supportsTimeInfo ? kNoTimeInfoSwitch : kNoBufferSwitch;
        return ASE_InvalidParameter;
    }
    if (!offeredBufferSize(bufferSize)) {
        errorMessage = "Buffer size " + std::to_string(bufferSize) +
                       " is not supported; use a power of two from 32 to 2048 samples.";
        return ASE_InvalidParameter;
    }
    if (numChannels < 0 || (numChannels > 0 && bufferInfos == nullptr)) {
        errorMessage =
            "createBuffers was given no buffer information for " + std::to_string(numChannels) + " channels.";
        return ASE_InvalidParameter;
    }
    if (!retiredStreams.empty()) {
        errorMessage = kPreviousStreamRunning;
        return ASE_InvalidMode;
    }

    if (!advanceTo(state, DriverState::Prepared)) {
        return ASE_InvalidMode;
    }
    if (!activeInputs.empty() || !activeOutputs.empty() || stream) {
        errorMessage = kNotStoppedFirst;
        return ASE_InvalidMode;
    }
    DeviceConfiguration::SSettings &configuration = device->configuration;
    if (bufferSize != configuration.bufferSize) {
        configuration.bufferSize = bufferSize;
        WriteDeviceSettings(device->serial, configuration);
        SetDeviceSettings(device->handle.get(), configuration);
    }
    makeDeviceHoldConfiguration();

    StreamParameters parameters{device->handle, bufferSize, static_cast<int32_t>(configuration.sampleRate),
                                supportsTimeInfo, *callbacks};
    AudioStream::Failure failure = AudioStream::Failure::None;
    DWORD error = 0;
    stream = AudioStream::create(std::move(parameters), failure, error);
    if (!stream) {
        errorMessage = failure == AudioStream::Failure::NoStopEvent
                           ? withError("Unable to create the audio stream's stop event", error)
                           : kNoBuffers;
        return ASE_NoMemory;
    }

    const DeviceConfiguration::SAudioBuffers addresses = stream->bufferAddresses();
    const int32_t limit = std::min(configuration.channelCount, kMaxChannels);
    for (LONG i = 0; i < numChannels; ++i) {
        ASIOBufferInfo &info = bufferInfos[i];
        const bool input = info.isInput != 0;
        std::set<int32_t> &active = input ? activeInputs : activeOutputs;
        if (info.channelNum < 0 || info.channelNum >= limit || static_cast<int32_t>(active.size()) >= limit) {
            disposeBuffersLocked(lock);
            return ASE_InvalidParameter;
        }
        active.insert(info.channelNum);
        auto *block = static_cast<uint8_t *>((input ? addresses.inputs : addresses.outputs)[info.channelNum]);
        info.buffers[0] = block;
        info.buffers[1] = block + 4 * static_cast<size_t>(bufferSize);
    }
    return ASE_OK;
}

// The device may hold other settings than those reported: a change of the channel count the
// driver refused while a stream ran, or a rate another program stored. So before a stream is
// made the device is read back, and given the configuration when it differs.
void CAsioPlugin::makeDeviceHoldConfiguration() const
{
    const SETTINGS_RECORD wanted = SettingsRecordOf(device->configuration);
    const std::optional<SETTINGS_RECORD> held = GetDeviceSettingsRecord(device->handle.get());
    // The driver applies the low four bits of each code and the lowest of the format.
    constexpr ULONG kCode = 0xF;
    if (!held || held->rateCode != (wanted.rateCode & kCode) ||
        held->bufferSizeCode != (wanted.bufferSizeCode & kCode) ||
        held->channelCountCode != (wanted.channelCountCode & kCode) ||
        held->sampleFormat != (wanted.sampleFormat & 1)) {
        SetDeviceSettings(device->handle.get(), device->configuration);
    }
}

ASIOError CAsioPlugin::disposeBuffers() noexcept
{
    return serialised([&](Lock &lock, HostNotices &) { return disposeBuffersLocked(lock); });
}

ASIOError CAsioPlugin::disposeBuffersLocked(Lock &lock)
{
    if (stream && stream->isRunning()) {
        stopStream(lock);
    }
    settleStreams(lock);
    if (stream) {
        if (stream->stopPending()) {
            // Disposed of from inside its own buffer switch: its thread still runs on it, so it
            // is freed once that thread has ended, by the next call from another thread or the
            // destructor.
            retiredStreams.push_back(std::move(stream));
        } else {
            stream.reset();
        }
    }
    if (!returnTo(state, DriverState::Initialized)) {
        return ASE_InvalidMode;
    }
    activeInputs.clear();
    activeOutputs.clear();
    return ASE_OK;
}

ASIOError CAsioPlugin::start() noexcept
{
    return serialised([&](Lock &lock, HostNotices &) {
        if (!advanceTo(state, DriverState::Running)) {
            return ASE_NotPresent;
        }
        if (!stream) {
            errorMessage = kStartWithoutBuffers;
            return ASE_InvalidParameter;
        }
        if (!device) {
            return ASE_NotPresent;
        }
        if (stream->stopPending() && stream->onStreamingThread()) {
            // Stopped and started again from inside one buffer switch: the thread streams on.
            stream->resumeFromStreamingThread();
            return ASE_OK;
        }
        // A thread stopped from inside its buffer switch is joined before a new one starts.
        if (!settleStreams(lock) || !stream || stream->stopPending()) {
            returnTo(state, DriverState::Prepared);
            return ASE_InvalidMode;
        }
        DWORD error = 0;
        if (!stream->start(error)) {
            // As before start: the host may try again.
            returnTo(state, DriverState::Prepared);
            errorMessage = withError("Unable to start the audio stream's thread", error);
            return ASE_NoMemory;
        }
        return ASE_OK;
    });
}

ASIOError CAsioPlugin::stop() noexcept
{
    return serialised([&](Lock &lock, HostNotices &) {
        if (!returnTo(state, DriverState::Prepared)) {
            return ASE_InvalidMode;
        }
        if (!stream) {
            errorMessage = kStopWithoutBuffers;
            return ASE_InvalidParameter;
        }
        if (stream->isRunning()) {
            stopStream(lock);
        }
        return ASE_OK;
    });
}

void CAsioPlugin::stopStream(Lock &lock)
{
    stream->requestStop();
    // From inside a buffer switch the streaming thread cannot wait for itself: it ends once the
    // host's callback has returned, and the next call from another thread, or the destructor,
    // joins it.
    if (!stream->onStreamingThread()) {
        settleStreams(lock);
    }
}

void CAsioPlugin::keepEndReason()
{
    if (stream) {
        std::string reason = stream->endReason();
        if (!reason.empty()) {
            errorMessage = std::move(reason);
        }
    }
}

bool CAsioPlugin::settleStreams(Lock &lock)
{
    for (;;) {
        std::shared_ptr<wil::UniqueObject> thread;
        for (const std::unique_ptr<AudioStream> &retired : retiredStreams) {
            if (!retired->onStreamingThread()) {
                thread = retired->thread();
                break;
            }
        }
        if (!thread && stream && stream->stopPending() && !stream->onStreamingThread()) {
            thread = stream->thread();
        }
        if (!thread) {
            return true;
        }
        // Unlocked, so that the thread's last buffer switch may still call the driver.
        lock.unlock();
        const DWORD waited = WaitForSingleObject(thread->get(), INFINITE);
        const DWORD error = GetLastError();
        lock.lock();
        if (waited != WAIT_OBJECT_0) {
            errorMessage = withError("Unable to wait for the audio stream's thread to end", error);
            return false;
        }
        std::erase_if(retiredStreams,
                      [&](const std::unique_ptr<AudioStream> &retired) { return retired->thread() == thread; });
        if (stream && stream->thread() == thread) {
            keepEndReason();
            stream->joined();
        }
    }
}

ASIOError CAsioPlugin::getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp) noexcept
{
    // From inside a buffer switch (hosts ask at every one): no lock, the snapshot only. The
    // stream cannot go while its own thread is in the host's callback.
    const AudioStream *streaming = AudioStream::ofThisThread();
    if (streaming != nullptr && sPos != nullptr && tStamp != nullptr && streaming == stream.get()) {
        const PositionSnapshot::Value position = streaming->position();
        *sPos = splitCount<ASIOSamples>(position.samplePosition);
        *tStamp = splitCount<ASIOTimeStamp>(position.systemTime);
        return ASE_OK;
    }
    return serialised([&](Lock &, HostNotices &) {
        if (sPos == nullptr || tStamp == nullptr) {
            errorMessage = kNullPosition;
            return ASE_InvalidParameter;
        }
        if (!stream) {
            errorMessage = kPositionWithoutBuffers;
            return ASE_InvalidParameter;
        }
        const PositionSnapshot::Value position = stream->position();
        *sPos = splitCount<ASIOSamples>(position.samplePosition);
        *tStamp = splitCount<ASIOTimeStamp>(position.systemTime);
        return ASE_OK;
    });
}

ASIOError CAsioPlugin::outputReady() noexcept
{
    return ASE_NotPresent;
}
