// The settings the plug-in and the control panel share, in the current user's registry under
// "SOFTWARE\Vexlo\Thunderbolt Driver": the device in use, each device's audio settings by
// serial, and the control panel's window preferences. Every function opens the key it needs,
// reads or writes one value and closes the key; nothing is cached. Reads give no value for
// anything missing or unreadable; writes ignore failures.
#pragma once

#include <AudioFormat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr char16_t kSettingsKey[] = u"SOFTWARE\\Vexlo\\Thunderbolt Driver";
inline constexpr char16_t kControlPanelKey[] = u"SOFTWARE\\Vexlo\\Thunderbolt Driver\\ControlPanel";

// The device's subkey of the settings key; none for a serial that cannot be one key's name.
std::optional<std::u16string> DeviceKeyPath(const std::u16string &serial);

// Primitives, on a key path relative to HKEY_CURRENT_USER.
std::optional<uint32_t> ReadDwordValue(const std::u16string &keyPath, const std::u16string &valueName);
// Values of up to 1024 bytes, up to their first NUL; the type is not checked.
std::optional<std::u16string> ReadStringValue(const std::u16string &keyPath, const std::u16string &valueName);
// Values of up to 1024 bytes, as 1024 bytes with zeros after the value's own.
std::optional<std::array<uint8_t, 1024>> ReadBinaryValue(const std::u16string &keyPath,
                                                         const std::u16string &valueName);
void WriteDwordValue(const std::u16string &keyPath, const std::u16string &valueName, uint32_t value);
// Stored as REG_SZ with its terminating NUL.
void WriteStringValue(const std::u16string &keyPath, const std::u16string &valueName, const std::u16string &text);

std::optional<std::u16string> ReadLastUsedDeviceSerial();
void WriteLastUsedDeviceSerial(const std::u16string &serial);
// All four values, each valid, or no value.
std::optional<DeviceConfiguration::SSettings> ReadDeviceSettings(const std::u16string &serial);
void WriteDeviceSettings(const std::u16string &serial, const DeviceConfiguration::SSettings &settings);
bool ReadKeepOnTop();
void WriteKeepOnTop(bool on);
std::optional<std::array<uint8_t, 1024>> ReadWindowPlacement();
// The bytes as they are, with the value type REG_SZ.
void WriteWindowPlacement(const std::vector<uint8_t> &bytes);

enum class RegistryChangeKind { Delete = 0, Modify = 1 };

// A watch on the settings key and everything below it. The callback runs on a thread-pool
// thread, never twice at once; it learns only that something changed. Destroying the watcher
// waits for a running callback to return.
class CSettingsWatcher {
public:
    virtual ~CSettingsWatcher() = default;
};

// Empty when the key cannot be opened or watched.
std::unique_ptr<CSettingsWatcher> SettingsWatcher(std::function<void(RegistryChangeKind)> callback);
