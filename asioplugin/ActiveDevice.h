// The one device the plug-in streams with: the one last used (remembered by its serial), else the
// first present; opened, and configured from the settings stored for its serial or from the
// device's own defaults. The driver object and its stream share it.
#pragma once

#include <AudioFormat.h>
#include <DeviceDiscovery.h>

#include <memory>
#include <string>

struct SActiveDevice {
    // Opens the device and gives it its configuration; a device that cannot be opened or does
    // not report its channel table keeps the default configuration and an empty handle.
    SActiveDevice(const std::u16string &path, const std::u16string &deviceSerial);

    DeviceHandle handle;
    std::u16string serial;
    DeviceConfiguration::SSettings configuration;
};

// The device to use, chosen and opened; none when no device is present. Remembers the choice
// as the last used device when it differs from what was stored. Throws std::range_error("bad
// conversion") when a device reports its identity in text that is not UTF-8.
std::shared_ptr<SActiveDevice> selectActiveDevice();

// Carries a sample rate over to the next device opened in this process whose channel table has
// it (the process-wide pending rate); replaces a rate already pending.
void setPendingSampleRate(SampleRate rate);
