#include <DriverClient.h>

#include <VexloRegisters.h>

#include <string>

namespace {

// One synchronous request; the byte count returned is not looked at.
bool Send(HANDLE device, DWORD code, const void *input, DWORD inputLength, void *output, DWORD outputLength)
{
    DWORD returned = 0;
    return DeviceIoControl(device, code, const_cast<void *>(input), inputLength, output, outputLength, &returned,
                           nullptr) != FALSE;
}

template <typename Reply>
bool Ask(HANDLE device, DWORD code, Reply &reply)
{
    reply = Reply{};
    return Send(device, code, nullptr, 0, &reply, sizeof(reply));
}

std::optional<ULONG> ReadRegister(HANDLE device, ULONG region, ULONG offset)
{
    const REGISTER_READ_RECORD location{region, offset};
    ULONG value = 0;
    if (!Send(device, IOCTL_READ_REGISTER, &location, sizeof(location), &value, sizeof(value))) {
        return std::nullopt;
    }
    return value;
}

bool Valid(HANDLE device)
{
    return device != INVALID_HANDLE_VALUE;
}

std::vector<void *> Addresses(const BUFFER_ADDRESS_TABLE &table)
{
    std::vector<void *> addresses(VEXLO_CHANNELS_PER_DIRECTION);
    for (size_t i = 0; i < addresses.size(); ++i) {
        addresses[i] = reinterpret_cast<void *>(static_cast<uintptr_t>(table.address[i]));
    }
    return addresses;
}

} // namespace

bool StartStreaming(HANDLE device)
{
    return Send(device, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0);
}

bool StopStreaming(HANDLE device)
{
    return Send(device, IOCTL_STOP_STREAMING, nullptr, 0, nullptr, 0);
}

SETTINGS_RECORD SettingsRecordOf(const DeviceConfiguration::SSettings &settings)
{
    // The buffer size travels before the channel count.
    return SETTINGS_RECORD{
        RateCodeOf(settings.sampleRate),
        static_cast<ULONG>(SizeCode(settings.bufferSize)),
        static_cast<ULONG>(SizeCode(settings.channelCount)),
        settings.sampleFormat != SampleFormat::Fixed ? 1u : 0u,
    };
}

bool SetDeviceSettings(HANDLE device, const DeviceConfiguration::SSettings &settings)
{
    const SETTINGS_RECORD record = SettingsRecordOf(settings);
    return Send(device, IOCTL_SET_SETTINGS, &record, sizeof(record), nullptr, 0);
}

std::optional<DeviceConfiguration::SAudioBuffers> GetAudioBuffers(HANDLE device)
{
    DeviceConfiguration::SAudioBuffers buffers;
    BUFFER_ADDRESS_TABLE table;
    if (!Ask(device, IOCTL_MAP_RECORD_BUFFERS, table)) {
        return std::nullopt;
    }
    buffers.inputs = Addresses(table);
    // The record mapping stays if this fails, until the unmap request or the handle's cleanup.
    if (!Ask(device, IOCTL_MAP_PLAYBACK_BUFFERS, table)) {
        return std::nullopt;
    }
    buffers.outputs = Addresses(table);
    return buffers;
}

bool ReleaseAudioBuffers(HANDLE device)
{
    return Send(device, IOCTL_UNMAP_BUFFERS, nullptr, 0, nullptr, 0);
}

void SetBufferEvents(HANDLE device, HANDLE first, HANDLE second)
{
    if (!Valid(device)) {
        return;
    }
    const BANK_EVENTS_RECORD record{reinterpret_cast<ULONG64>(first), reinterpret_cast<ULONG64>(second)};
    Send(device, IOCTL_SET_BANK_EVENTS, &record, sizeof(record), nullptr, 0);
}

std::optional<ChannelCountsByRate> GetChannelCounts(HANDLE device)
{
    CHANNEL_TABLE_RECORD reply;
    if (!Valid(device) || !Ask(device, IOCTL_GET_CHANNEL_TABLE, reply)) {
        return std::nullopt;
    }
    return DecodeChannelTable(reply);
}

DeviceConfiguration::SSettings GetDeviceDefaultSettings(HANDLE device)
{
    DeviceConfiguration::SSettings settings = DeviceConfiguration::kDefaultSettings;
    std::optional<ChannelCountsByRate> counts = GetChannelCounts(device);
    if (!counts) {
        return settings;
    }
    // The rate stays 48 kHz even for a device that does not list it.
    if (auto at48k = counts->find(SampleRate::Hz48000); at48k != counts->end()) {
        settings.channelCount = at48k->second;
    }
    return settings;
}

std::optional<SInterruptStatistics> GetInterruptStatistics(HANDLE device)
{
    INTERRUPT_STATISTICS_RECORD reply;
    if (!Valid(device) || !Ask(device, IOCTL_GET_INTERRUPT_STATISTICS, reply) || reply.streaming == 0) {
        return std::nullopt;
    }
    return SInterruptStatistics{static_cast<uint64_t>(reply.isrTimestamp), static_cast<uint64_t>(reply.dpcTimestamp),
                                reply.missedInterrupts};
}

std::optional<std::u16string> GetDriverVersionText(HANDLE device)
{
    VERSION_RECORD reply;
    if (!Valid(device) || !Ask(device, IOCTL_GET_DRIVER_VERSION, reply)) {
        return std::nullopt;
    }
    std::u16string text;
    for (UCHAR part : {reply.major, reply.minor, reply.patch}) {
        if (!text.empty()) {
            text += u'.';
        }
        for (char digit : std::to_string(static_cast<int8_t>(part))) {
            text += static_cast<char16_t>(digit);
        }
    }
    return text;
}

std::optional<SExtraLatencies> GetExtraLatencies(HANDLE device)
{
    if (!Valid(device)) {
        return std::nullopt;
    }
    // Both reads are sent even when the first fails.
    std::optional<ULONG> input = ReadRegister(device, KRM_REGION_CONFIG, KRM_INPUT_LATENCY);
    std::optional<ULONG> output = ReadRegister(device, KRM_REGION_CONFIG, KRM_OUTPUT_LATENCY);
    if (!input || !output) {
        return std::nullopt;
    }
    return SExtraLatencies{*input, *output};
}

std::optional<uint16_t> ReadLoadRegister(HANDLE device)
{
    if (!Valid(device)) {
        return std::nullopt;
    }
    std::optional<ULONG> load = ReadRegister(device, KRM_REGION_CONFIG, KRM_PCIE_LOAD);
    if (!load) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(*load & 0xFFFF);
}

std::optional<SETTINGS_RECORD> GetDeviceSettingsRecord(HANDLE device)
{
    SETTINGS_RECORD reply;
    if (!Valid(device) || !Ask(device, IOCTL_GET_SETTINGS, reply)) {
        return std::nullopt;
    }
    return reply;
}
