// The driver object's sample rate and clock: the rates the device can run at, a change of rate
// with the channel count it may cost, and the one clock source.
#include "AsioPlugin.h"

#include "AsioPluginGuard.h"
#include "MessageBoxes.h"

#include <DriverClient.h>

#include <cmath>
#include <limits>
#include <optional>

namespace {

constexpr size_t kClockNameBytes = 32;

// A host's rate rounded to whole hertz, halves away from zero, if it is one of the eight.
std::optional<SampleRate> knownRate(ASIOSampleRate hertz)
{
    const double rounded = std::round(hertz);
    if (!std::isfinite(rounded) || rounded < std::numeric_limits<int32_t>::min() ||
        rounded > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return SampleRateFromHz(static_cast<int32_t>(rounded));
}

struct SupportedRate {
    SampleRate rate;
    int32_t maxChannels; // what the device carries at the rate
};

// The host's rate as one the device runs at, asked afresh; none when it is not one of the eight,
// the device lacks it or cannot say.
std::optional<SupportedRate> supportedRate(HANDLE device, ASIOSampleRate hertz)
{
    const std::optional<SampleRate> rate = knownRate(hertz);
    if (!rate) {
        return std::nullopt;
    }
    const std::optional<ChannelCountsByRate> table = GetChannelCounts(device);
    if (!table || table->count(*rate) == 0) {
        return std::nullopt;
    }
    return SupportedRate{*rate, table->at(*rate)};
}

std::u16string decimal(int32_t value)
{
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

std::u16string reductionMessage(int32_t channels, SampleRate rate, int32_t reducedTo)
{
    return u"The Vexlo Thunderbolt device does not support " + decimal(channels) + u" channels at sample rate " +
           SampleRateName(rate) + u".\n\nThe channel count has been reduced to " + decimal(reducedTo) + u".";
}

} // namespace

ASIOError CAsioPlugin::canSampleRate(ASIOSampleRate sampleRate) noexcept
{
    return serialised([&](Lock &, HostNotices &) {
        if (!device) {
            return ASE_NotPresent;
        }
        return supportedRate(device->handle.get(), sampleRate) ? ASE_OK : ASE_NoClock;
    });
}

ASIOError CAsioPlugin::getSampleRate(ASIOSampleRate *sampleRate) noexcept
{
    return serialised([&](Lock &, HostNotices &) {
        if (sampleRate == nullptr) {
            return ASE_InvalidParameter;
        }
        *sampleRate = device ? static_cast<ASIOSampleRate>(device->configuration.sampleRate) : 0.0;
        return device ? ASE_OK : ASE_NotPresent;
    });
}

ASIOError CAsioPlugin::setSampleRate(ASIOSampleRate sampleRate) noexcept
{
    return serialised([&](Lock &, HostNotices &notices) {
        if (!device) {
            return ASE_NotPresent;
        }
        const std::optional<SupportedRate> supported = supportedRate(device->handle.get(), sampleRate);
        if (!supported) {
            return ASE_NoClock;
        }
        const SampleRate rate = supported->rate;
        const int32_t maxChannels = supported->maxChannels;
        DeviceConfiguration::SSettings &configuration = device->configuration;
        const bool reduced = configuration.channelCount > maxChannels;
        if (reduced) {
            const std::u16string text = reductionMessage(configuration.channelCount, rate, maxChannels);
            if (!showMessageAsync(text)) {
                // Not shown on this thread instead: a host's audio engine would wait for the user.
                errorMessage = std::string(text.begin(), text.end());
            }
            configuration.channelCount = maxChannels;
        }
        if (configuration.sampleRate != rate || reduced) {
            configuration.sampleRate = rate;
            WriteDeviceSettings(device->serial, configuration);
            SetDeviceSettings(device->handle.get(), configuration);
            if (stream) {
                // With fewer channels the host must make its buffers again; a rate alone the
                // running stream takes over.
                if (reduced) {
                    stream->requestReset(notices);
                } else {
                    stream->setSampleRate(static_cast<int32_t>(rate), notices);
                }
            }
        }
        return ASE_OK;
    });
}

ASIOError CAsioPlugin::getClockSources(ASIOClockSource *clocks, LONG *numSources) noexcept
{
    if (clocks == nullptr || numSources == nullptr) {
        return ASE_InvalidParameter;
    }
    clocks[0].index = 0;
    clocks[0].associatedChannel = -1;
    clocks[0].associatedGroup = -1;
    clocks[0].isCurrentSource = ASIOTrue;
    copyText(clocks[0].name, kClockNameBytes, "Device");
    *numSources = 1;
    return ASE_OK;
}

ASIOError CAsioPlugin::setClockSource(LONG reference) noexcept
{
    return reference == 0 ? ASE_OK : ASE_NotPresent;
}
