#include <SettingsStore.h>

#include <windows.h>
#include <wil/resource.h>

#include <cstring>

namespace {

using wil::UniqueKey;

// The string buffer holds 1024 units, of which only the first 1024 bytes are offered, so the
// text read is always terminated by the buffer's untouched half.
constexpr DWORD kStringUnits = 1024;
constexpr DWORD kStringBytesOffered = 1024;

const std::u16string kLastUsedDeviceSerial = u"LastUsedDeviceSerial";
const std::u16string kKeepOnTop = u"KeepOnTop";
const std::u16string kWindowPlacement = u"WindowPlacement";

UniqueKey OpenForReading(const std::u16string &keyPath)
{
    UniqueKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        return UniqueKey();
    }
    return key;
}

UniqueKey CreateForWriting(const std::u16string &keyPath)
{
    UniqueKey key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(),
                        nullptr) != ERROR_SUCCESS) {
        return UniqueKey();
    }
    return key;
}

void WriteValue(const std::u16string &keyPath, const std::u16string &valueName, DWORD type, const void *data,
                DWORD size)
{
    UniqueKey key = CreateForWriting(keyPath);
    if (key) {
        RegSetKeyValueW(key.get(), nullptr, valueName.c_str(), type, data, size);
    }
}

} // namespace

std::optional<std::u16string> DeviceKeyPath(const std::u16string &serial)
{
    // A backslash would make the serial a path of several keys, as the driver also refuses.
    if (serial.find(u'\\') != std::u16string::npos) {
        return std::nullopt;
    }
    return std::u16string(kSettingsKey) + u"\\" + serial;
}

std::optional<uint32_t> ReadDwordValue(const std::u16string &keyPath, const std::u16string &valueName)
{
    UniqueKey key = OpenForReading(keyPath);
    if (!key) {
        return std::nullopt;
    }
    DWORD type = REG_NONE;
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::u16string> ReadStringValue(const std::u16string &keyPath, const std::u16string &valueName)
{
    UniqueKey key = OpenForReading(keyPath);
    if (!key) {
        return std::nullopt;
    }
    std::u16string buffer(kStringUnits, u'\0');
    DWORD size = kStringBytesOffered;
    if (RegQueryValueExW(key.get(), valueName.c_str(), nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer.data()),
                         &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::u16string(buffer.c_str());
}

std::optional<std::array<uint8_t, 1024>> ReadBinaryValue(const std::u16string &keyPath, const std::u16string &valueName)
{
    UniqueKey key = OpenForReading(keyPath);
    if (!key) {
        return std::nullopt;
    }
    std::array<uint8_t, 1024> buffer{};
    DWORD size = static_cast<DWORD>(buffer.size());
    if (RegQueryValueExW(key.get(), valueName.c_str(), nullptr, nullptr, buffer.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return buffer;
}

void WriteDwordValue(const std::u16string &keyPath, const std::u16string &valueName, uint32_t value)
{
    WriteValue(keyPath, valueName, REG_DWORD, &value, sizeof(value));
}

void WriteStringValue(const std::u16string &keyPath, const std::u16string &valueName, const std::u16string &text)
{
    WriteValue(keyPath, valueName, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

std::optional<std::u16string> ReadLastUsedDeviceSerial()
{
    return ReadStringValue(kSettingsKey, kLastUsedDeviceSerial);
}

void WriteLastUsedDeviceSerial(const std::u16string &serial)
{
    WriteStringValue(kSettingsKey, kLastUsedDeviceSerial, serial);
}

std::optional<DeviceConfiguration::SSettings> ReadDeviceSettings(const std::u16string &serial)
{
    std::optional<std::u16string> keyPath = DeviceKeyPath(serial);
    if (!keyPath) {
        return std::nullopt;
    }
    std::optional<uint32_t> channelCount = ReadDwordValue(*keyPath, u"ChannelCount");
    std::optional<uint32_t> bufferSize = ReadDwordValue(*keyPath, u"BufferSize");
    std::optional<uint32_t> sampleRate = ReadDwordValue(*keyPath, u"SampleRate");
    std::optional<uint32_t> sampleFormat = ReadDwordValue(*keyPath, u"SampleFormat");
    if (!channelCount || !bufferSize || !sampleRate || !sampleFormat) {
        return std::nullopt;
    }
    std::optional<SampleRate> rate = SampleRateFromHz(static_cast<int32_t>(*sampleRate));
    std::optional<SampleFormat> format = SampleFormatFromInt(static_cast<int32_t>(*sampleFormat));
    if (!rate || !format) {
        return std::nullopt;
    }
    // Channel count and buffer size as stored: the callers check them against the device.
    return DeviceConfiguration::SSettings{static_cast<int32_t>(*channelCount), static_cast<int32_t>(*bufferSize), *rate,
                                          *format};
}

void WriteDeviceSettings(const std::u16string &serial, const DeviceConfiguration::SSettings &settings)
{
    std::optional<std::u16string> keyPath = DeviceKeyPath(serial);
    if (!keyPath) {
        return;
    }
    WriteDwordValue(*keyPath, u"ChannelCount", static_cast<uint32_t>(settings.channelCount));
    WriteDwordValue(*keyPath, u"BufferSize", static_cast<uint32_t>(settings.bufferSize));
    WriteDwordValue(*keyPath, u"SampleRate", static_cast<uint32_t>(settings.sampleRate));
    WriteDwordValue(*keyPath, u"SampleFormat", static_cast<uint32_t>(settings.sampleFormat));
}

bool ReadKeepOnTop()
{
    std::optional<uint32_t> value = ReadDwordValue(kControlPanelKey, kKeepOnTop);
    return value && *value != 0;
}

void WriteKeepOnTop(bool on)
{
    WriteDwordValue(kControlPanelKey, kKeepOnTop, on ? 1 : 0);
}

std::optional<std::array<uint8_t, 1024>> ReadWindowPlacement()
{
    return ReadBinaryValue(kControlPanelKey, kWindowPlacement);
}

void WriteWindowPlacement(const std::vector<uint8_t> &bytes)
{
    // REG_SZ by the programs' convention; the bytes are stored as they are, with no terminator.
    WriteValue(kControlPanelKey, kWindowPlacement, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}
