// The driver object's answer to settings that another program (the control panel) changes: a new
// device or configuration is taken over, and the host is asked to reset when its buffers no
// longer fit.
#include "AsioPlugin.h"

#include "AsioPluginGuard.h"

void CAsioPlugin::onSettingsChanged(RegistryChangeKind) noexcept
{
    serialised([&](Lock &, HostNotices &notices) {
        bool changed = false;
        const std::optional<std::u16string> lastUsed = ReadLastUsedDeviceSerial();
        if (lastUsed && *lastUsed != device->serial) {
            const SampleRate remembered = device->configuration.sampleRate;
            if (std::shared_ptr<SActiveDevice> selected = selectActiveDevice()) {
                device = std::move(selected);
            }
            // For the next device opened in the process, not the one just opened.
            setPendingSampleRate(remembered);
            changed = true;
        }
        if (const std::optional<DeviceConfiguration::SSettings> stored = ReadDeviceSettings(device->serial)) {
            const DeviceConfiguration::SSettings &old = device->configuration;
            // A new rate alone needs no new buffers; it reaches the device at the next createBuffers.
            changed = changed || stored->channelCount != old.channelCount || stored->bufferSize != old.bufferSize ||
                      stored->sampleFormat != old.sampleFormat;
            device->configuration = *stored;
        }
        if (stream && changed) {
            stream->requestReset(notices);
        }
        return ASE_OK;
    });
}
