// The user-mode side of the driver's control protocol: one synchronous request per function.
// Every reply buffer is zero-filled before the request; a failure is only a false result or
// no value. Functions marked "checks the handle" send nothing for INVALID_HANDLE_VALUE.
#pragma once

#include <AudioFormat.h>

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

struct SInterruptStatistics {
    uint64_t isrTimestamp; // performance counter at the last interrupt
    uint64_t dpcTimestamp; // performance counter at the DPC that served it
    uint32_t missedInterrupts;
};

// Extra latencies the device reports, in samples.
struct SExtraLatencies {
    uint32_t input;
    uint32_t output;
};

bool StartStreaming(HANDLE device);
bool StopStreaming(HANDLE device);
// The record a settings request carries for `settings`: the codes, the buffer size first.
SETTINGS_RECORD SettingsRecordOf(const DeviceConfiguration::SSettings &settings);
// True once the request is delivered; the driver also succeeds when it refuses the settings.
bool SetDeviceSettings(HANDLE device, const DeviceConfiguration::SSettings &settings);
// Maps the record buffers, then the playback buffers, into this process.
std::optional<DeviceConfiguration::SAudioBuffers> GetAudioBuffers(HANDLE device);
bool ReleaseAudioBuffers(HANDLE device);
// Checks the handle. Two null handles withdraw the events.
void SetBufferEvents(HANDLE device, HANDLE first, HANDLE second);
// Checks the handle.
std::optional<ChannelCountsByRate> GetChannelCounts(HANDLE device);
// The settings for a device with none stored: the defaults with the channel count of the
// device's 48 kHz entry. Checks the handle.
DeviceConfiguration::SSettings GetDeviceDefaultSettings(HANDLE device);
// No value while no stream owner exists. Checks the handle.
std::optional<SInterruptStatistics> GetInterruptStatistics(HANDLE device);
// "major.minor.patch", each a signed byte. Checks the handle.
std::optional<std::u16string> GetDriverVersionText(HANDLE device);
// Both registers, or no value if either read fails. Checks the handle.
std::optional<SExtraLatencies> GetExtraLatencies(HANDLE device);
// The low 16 bits of the PCIe-load register. Checks the handle.
std::optional<uint16_t> ReadLoadRegister(HANDLE device);

// The settings the device runs with now, as codes: the driver reads them from the device's
// configuration block. Checks the handle.
std::optional<SETTINGS_RECORD> GetDeviceSettingsRecord(HANDLE device);
