// The driver object's life and identity: init with the single-instance lock
// and the device check, the identity and capability queries, and teardown.
#include "AsioPlugin.h"

#include "AsioPluginClass.h"
#include "AsioPluginGuard.h"
#include "SingleInstance.h"

#include <DriverClient.h>

#include <new>
#include <stdexcept>
#include <system_error>

namespace {

constexpr char kAlreadyRunningError[] =
    "The Vexlo Thunderbolt ASIO plugin is already running. Only one instance at a time is supported.";
constexpr char16_t kAlreadyRunningMessage[] =
    u"The Vexlo Thunderbolt ASIO plugin is already running.\n\nOnly one instance at a time is supported. Please quit "
    u"other ASIO hosts and try again.";
constexpr char kNoDeviceError[] = "No Vexlo Thunderbolt devices connected.";
constexpr char16_t kNoDeviceMessage[] =
    u"No Vexlo Thunderbolt devices connected.\n\nPlease connect a device and try again.";
constexpr char kStoppingWithoutBuffers[] = "Stopping stream, but createBuffers has not been called.";

constexpr size_t kDriverNameBytes = 32;
constexpr size_t kErrorMessageBytes = 128;
constexpr size_t kChannelNameBytes = 32;
constexpr LONG kExtraLatency = 16;
constexpr LONG kPowersOfTwo = -1;
// getChannelInfo answers for every channel number the device could have, whatever is configured.
constexpr LONG kChannelNumbers = 256;

} // namespace

CAsioPlugin::~CAsioPlugin()
{
    // Stops the watch and waits for a running callback, which takes the lock, before the lock.
    settingsWatcher.reset();
    try {
        Lock lock(hostCalls);
        if (returnTo(state, DriverState::Prepared)) {
            if (!stream) {
                errorMessage = kStoppingWithoutBuffers;
            } else if (stream->isRunning()) {
                stream->requestStop();
            }
        }
        if (stream && stream->isRunning()) {
            stream->requestStop();
        }
        settleStreams(lock);
        if (stream) {
            retiredStreams.push_back(std::move(stream));
        }
        // A stream whose thread has not ended is that thread's own (the host let the object go
        // from inside a buffer switch) and frees itself as the thread ends. One whose thread
        // could not be waited for is left rather than freed under it.
        for (std::unique_ptr<AudioStream> &retired : retiredStreams) {
            if (retired->stopPending()) {
                if (retired->onStreamingThread()) {
                    AudioStream::orphan(std::move(retired));
                } else {
                    (void)retired.release();
                }
            }
        }
        retiredStreams.clear();
        if (returnTo(state, DriverState::Initialized)) {
            activeInputs.clear();
            activeOutputs.clear();
        }
        state = DriverState::Unloaded;
    } catch (...) {
        // Only the error text can fail to be made here; the teardown itself does not throw.
    }
}

ASIOError CAsioPlugin::failed(Lock &lock) noexcept
{
    ASIOError code = ASE_NotPresent;
    const char *text = "The Vexlo Thunderbolt ASIO driver met an unexpected failure.";
    try {
        throw;
    } catch (const std::bad_alloc &) {
        code = ASE_NoMemory;
        text = "Out of memory in the Vexlo Thunderbolt ASIO driver.";
    } catch (const std::range_error &) {
        // The device access library's "bad conversion": a device's identity is not UTF-8 text.
        text = "A Vexlo Thunderbolt device reports its identity in text that is not valid UTF-8; reconnect it.";
    } catch (const std::system_error &) {
        code = ASE_NoMemory;
        text = "The system refused the Vexlo Thunderbolt ASIO driver a resource it needs.";
    } catch (...) {
    }
    try {
        if (!lock.owns_lock()) {
            lock.lock();
        }
        errorMessage = text;
    } catch (...) {
    }
    return code;
}

ASIOBool CAsioPlugin::init(void *) noexcept
{
    const ASIOError result = serialised([&](Lock &, HostNotices &notices) -> ASIOError {
        if (initialized) {
            return ASE_OK;
        }
        if (!holdSingleInstanceLock()) {
            errorMessage = kAlreadyRunningError;
            notices.messageBox(kAlreadyRunningMessage);
            return ASE_NotPresent;
        }
        device = selectActiveDevice();
        if (!device) {
            errorMessage = kNoDeviceError;
            notices.messageBox(kNoDeviceMessage);
            return ASE_NotPresent;
        }
        persistAndApplyConfiguration();
        initialized = true;
        try {
            settingsWatcher = SettingsWatcher([this](RegistryChangeKind kind) { onSettingsChanged(kind); });
        } catch (const std::bad_alloc &) {
            // As when the key cannot be watched: changes made meanwhile go unnoticed.
        }
        advanceTo(state, DriverState::Initialized);
        return ASE_OK;
    });
    return result == ASE_OK ? ASIOTrue : ASIOFalse;
}

void CAsioPlugin::persistAndApplyConfiguration() const
{
    WriteDeviceSettings(device->serial, device->configuration);
    SetDeviceSettings(device->handle.get(), device->configuration);
}

void CAsioPlugin::getDriverName(char *name) noexcept
{
    if (name != nullptr) {
        copyText(name, kDriverNameBytes, kDriverName);
    }
}

LONG CAsioPlugin::getDriverVersion() noexcept
{
    return 1;
}

void CAsioPlugin::getErrorMessage(char *text) noexcept
{
    if (text == nullptr) {
        return;
    }
    serialised([&](Lock &, HostNotices &) {
        copyText(text, kErrorMessageBytes, errorMessage);
        return ASE_OK;
    });
}

ASIOError CAsioPlugin::getChannels(LONG *numInputChannels, LONG *numOutputChannels) noexcept
{
    return serialised([&](Lock &, HostNotices &) {
        if (numInputChannels == nullptr || numOutputChannels == nullptr) {
            return ASE_InvalidParameter;
        }
        const LONG channels = device ? device->configuration.channelCount : 0;
        *numInputChannels = channels;
        *numOutputChannels = channels;
        return device ? ASE_OK : ASE_NotPresent;
    });
}

ASIOError CAsioPlugin::getLatencies(LONG *inputLatency, LONG *outputLatency) noexcept
{
    return serialised([&](Lock &, HostNotices &) {
        if (inputLatency == nullptr || outputLatency == nullptr) {
            return ASE_InvalidParameter;
        }
        if (!device) {
            *inputLatency = 0;
            *outputLatency = 0;
            return ASE_NotPresent;
        }
        *inputLatency = device->configuration.bufferSize + kExtraLatency;
        *outputLatency = device->configuration.bufferSize + kExtraLatency;
        if (const std::optional<SExtraLatencies> extra = GetExtraLatencies(device->handle.get())) {
            *inputLatency += static_cast<LONG>(extra->input);
            *outputLatency += static_cast<LONG>(extra->output);
        }
        return ASE_OK;
    });
}

ASIOError CAsioPlugin::getBufferSize(LONG *minSize, LONG *maxSize, LONG *preferredSize, LONG *granularity) noexcept
{
    return serialised([&](Lock &, HostNotices &) {
        if (minSize == nullptr || maxSize == nullptr || preferredSize == nullptr || granularity == nullptr) {
            return ASE_InvalidParameter;
        }
        if (!device) {
            *minSize = *maxSize = *preferredSize = *granularity = 0;
            return ASE_NotPresent;
        }
        *minSize = kMinBufferSize;
        *maxSize = kMaxBufferSize;
        *preferredSize = device->configuration.bufferSize;
        *granularity = kPowersOfTwo;
        return ASE_OK;
    });
}

ASIOError CAsioPlugin::getChannelInfo(ASIOChannelInfo *info) noexcept
{
    return serialised([&](Lock &, HostNotices &) {
        if (!device) {
            return ASE_NotPresent;
        }
        if (info == nullptr || info->channel < 0 || info->channel >= kChannelNumbers) {
            return ASE_InvalidParameter;
        }
        info->type = device->configuration.sampleFormat != SampleFormat::Fixed ? ASIOSTFloat32LSB : ASIOSTInt32LSB;
        info->channelGroup = 0;
        copyText(info->name, kChannelNameBytes, info->isInput != 0 ? "Thunderbolt input" : "Thunderbolt output");
        const std::set<int32_t> &active = info->isInput != 0 ? activeInputs : activeOutputs;
        info->isActive = active.count(info->channel) != 0 ? ASIOTrue : ASIOFalse;
        return ASE_OK;
    });
}

ASIOError CAsioPlugin::future(LONG selector, void *) noexcept
{
    return selector == kAsioCanTimeInfo ? ASE_SUCCESS : ASE_NotPresent;
}
