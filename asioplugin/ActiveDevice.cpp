#include "ActiveDevice.h"

#include <DriverClient.h>
#include <SettingsStore.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace {

// One for the process: set by a driver object's settings watcher, taken by whichever device is
// opened next, possibly by another driver object on another thread.
class PendingSampleRate {
public:
    void set(SampleRate rate)
    {
        std::lock_guard<std::mutex> hold(lock_);
        rate_ = rate;
    }

    // The pending rate when `table` has it, which empties it; otherwise nothing, and it stays.
    std::optional<SampleRate> takeIfIn(const ChannelCountsByRate &table)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!rate_ || table.count(*rate_) == 0) {
            return std::nullopt;
        }
        return std::exchange(rate_, std::nullopt);
    }

private:
    std::mutex lock_;
    std::optional<SampleRate> rate_;
};

PendingSampleRate pendingSampleRate;

} // namespace

SActiveDevice::SActiveDevice(const std::u16string &path, const std::u16string &deviceSerial)
    : handle(OpenDeviceHandle(path)), serial(deviceSerial), configuration(DeviceConfiguration::kDefaultSettings)
{
    const std::optional<ChannelCountsByRate> table = GetChannelCounts(handle.get());
    if (!handle || !table) {
        return;
    }
    const std::optional<DeviceConfiguration::SSettings> stored = ReadDeviceSettings(serial);
    configuration = stored ? *stored : GetDeviceDefaultSettings(handle.get());
    if (const std::optional<SampleRate> rate = pendingSampleRate.takeIfIn(*table)) {
        configuration.sampleRate = *rate;
        configuration.channelCount = std::min<int32_t>(configuration.channelCount, table->at(*rate));
    }
}

std::shared_ptr<SActiveDevice> selectActiveDevice()
{
    const std::vector<ThunderboltWatcher::Device> devices = EnumerateDevices();
    if (devices.empty()) {
        return nullptr;
    }
    const std::optional<std::u16string> lastUsed = ReadLastUsedDeviceSerial();
    auto chosen = devices.begin();
    if (lastUsed) {
        auto match = std::find_if(devices.begin(), devices.end(),
                                  [&](const ThunderboltWatcher::Device &device) { return device.serial == *lastUsed; });
        if (match != devices.end()) {
            chosen = match;
        }
    }
    if (!lastUsed || chosen->serial != *lastUsed) {
        WriteLastUsedDeviceSerial(chosen->serial);
    }
    return std::make_shared<SActiveDevice>(chosen->path, chosen->serial);
}

void setPendingSampleRate(SampleRate rate)
{
    pendingSampleRate.set(rate);
}
