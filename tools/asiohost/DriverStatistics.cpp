#include "DriverStatistics.h"

#include <DriverClient.h>
#include <SettingsStore.h>

#include <stdexcept>

namespace asiohost {

DriverStatistics::DriverStatistics()
{
    std::optional<std::u16string> serial = ReadLastUsedDeviceSerial();
    try {
        std::vector<ThunderboltWatcher::Device> devices = EnumerateDevices();
        for (const ThunderboltWatcher::Device &device : devices) {
            if (!serial || device.serial == *serial || devices.size() == 1) {
                device_ = OpenDeviceHandle(device.path);
                return;
            }
        }
    } catch (const std::range_error &) {
        // A device whose texts are not UTF-8: nothing to show for it.
    }
}

std::optional<uint32_t> DriverStatistics::MissedInterrupts() const
{
    if (!device_) {
        return std::nullopt;
    }
    std::optional<SInterruptStatistics> statistics = GetInterruptStatistics(device_.get());
    return statistics ? std::optional<uint32_t>(statistics->missedInterrupts) : std::nullopt;
}

} // namespace asiohost
