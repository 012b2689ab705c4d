// A client process of the running device host: opens the machine's first audio interface as
// the plug-in and the control panel do (the device access library), prints what the driver
// reports through its control requests, then streams for a few seconds and prints the
// interrupt statistics as they go.
#include <DeviceDiscovery.h>
#include <Utf8.h>
#include <VexloPublic.h>
#include <VexloRegisters.h>

#include <windows.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char *RateName(ULONG rateCode)
{
    switch (rateCode) {
    case RateCode44100: return "44.1 kHz";
    case RateCode48000: return "48 kHz";
    case RateCode88200: return "88.2 kHz";
    case RateCode96000: return "96 kHz";
    case RateCode176400: return "176.4 kHz";
    case RateCode192000: return "192 kHz";
    case RateCode352800: return "352.8 kHz";
    case RateCode384000: return "384 kHz";
    case RateCodeDsd64: return "DSD64";
    case RateCodeDsd128: return "DSD128";
    default: return "unknown rate";
    }
}

std::string Text(const CHAR (&field)[VEXLO_IDENTITY_TEXT_LENGTH])
{
    return std::string(field, strnlen(field, sizeof(field)));
}

// The system's performance counter, which the statistics' timestamps count, runs at 10 MHz.
constexpr double kCounterTicksPerMicrosecond = 10.0;

// Requests on one open device, each reporting its failure with the system's error.
class Client {
public:
    explicit Client(HANDLE device) : device_(device) {}

    bool Request(const char *what, ULONG code, const void *input, ULONG inputLength, void *output, ULONG outputLength)
    {
        DWORD returned = 0;
        if (!DeviceIoControl(device_, code, const_cast<void *>(input), inputLength, output, outputLength, &returned,
                             nullptr)) {
            std::printf("  %s failed with error %lu\n", what, static_cast<unsigned long>(GetLastError()));
            return false;
        }
        return true;
    }

    bool ReadRegister(ULONG region, ULONG offset, ULONG &value)
    {
        REGISTER_READ_RECORD input{region, offset};
        return Request("IOCTL_READ_REGISTER", IOCTL_READ_REGISTER, &input, sizeof(input), &value, sizeof(value));
    }

private:
    HANDLE device_;
};

int Report(Client &client)
{
    VERSION_RECORD version{};
    if (!client.Request("IOCTL_GET_DRIVER_VERSION", IOCTL_GET_DRIVER_VERSION, nullptr, 0, &version, sizeof(version))) {
        return 1;
    }
    std::printf("\nDriver version            %u.%u.%u\n", version.major, version.minor, version.patch);

    DEVICE_INFO_RECORD info{};
    if (!client.Request("IOCTL_GET_DEVICE_INFO", IOCTL_GET_DEVICE_INFO, nullptr, 0, &info, sizeof(info))) {
        return 1;
    }
    std::printf("\nDevice information\n");
    std::printf("  Name                    %s\n", Text(info.name).c_str());
    std::printf("  Type                    %s\n", Text(info.type).c_str());
    std::printf("  Model                   %s\n", Text(info.model).c_str());
    std::printf("  Serial number           %s\n", Text(info.serialNumber).c_str());
    std::printf("  Id                      %u\n", info.id);
    std::printf("  Device version          %u\n", info.deviceVersion);

    CHANNEL_TABLE_RECORD table{};
    if (!client.Request("IOCTL_GET_CHANNEL_TABLE", IOCTL_GET_CHANNEL_TABLE, nullptr, 0, &table, sizeof(table))) {
        return 1;
    }
    SETTINGS_RECORD settings{};
    if (!client.Request("IOCTL_GET_SETTINGS", IOCTL_GET_SETTINGS, nullptr, 0, &settings, sizeof(settings))) {
        return 1;
    }
    std::printf("\nSettings                  %s, %u frames per half-buffer, %u channels, %s samples\n",
                RateName(settings.rateCode), 2u << settings.bufferSizeCode, 2u << settings.channelCountCode,
                settings.sampleFormat ? "float" : "integer");

    std::printf("\nChannel table (%u rates)\n", table.count);
    for (ULONG i = 0; i < table.count && i < VEXLO_MAX_RATE_ENTRIES; ++i) {
        std::printf("  %-10s              %u channels per direction\n", RateName(table.entries[i].rateCode),
                    table.entries[i].maxChannels);
    }

    ULONG interfaceVersion = 0;
    ULONG load = 0;
    ULONG inputLatency = 0;
    ULONG outputLatency = 0;
    if (!client.ReadRegister(KRM_REGION_CONFIG, KRM_INTERFACE_VERSION, interfaceVersion) ||
        !client.ReadRegister(KRM_REGION_CONFIG, KRM_PCIE_LOAD, load) ||
        !client.ReadRegister(KRM_REGION_CONFIG, KRM_INPUT_LATENCY, inputLatency) ||
        !client.ReadRegister(KRM_REGION_CONFIG, KRM_OUTPUT_LATENCY, outputLatency)) {
        return 1;
    }
    std::printf("\nRegisters\n");
    std::printf("  Register interface      version %u\n", interfaceVersion);
    std::printf("  PCIe load               %u us per 16 frames\n", load & KRM_PCIE_LOAD_MASK);
    std::printf("  Extra latency           input %u, output %u samples\n", inputLatency, outputLatency);
    return 0;
}

// Streams for `seconds`, printing the statistics once a second.
int Stream(Client &client, unsigned seconds)
{
    // The configuration the shipped clients start from: 48 kHz, 1024 frames, 64 channels, float.
    SETTINGS_RECORD settings{RateCode48000, 9, 5, 1};
    if (!client.Request("IOCTL_SET_SETTINGS", IOCTL_SET_SETTINGS, &settings, sizeof(settings), nullptr, 0)) {
        return 1;
    }
    std::printf("\nStreaming for %u s at 48 kHz, 1024 frames per half-buffer\n", seconds);
    if (!client.Request("IOCTL_START_STREAMING", IOCTL_START_STREAMING, nullptr, 0, nullptr, 0)) {
        return 1;
    }
    for (unsigned second = 1; second <= seconds; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        INTERRUPT_STATISTICS_RECORD statistics{};
        UCHAR bank = 0;
        if (!client.Request("IOCTL_GET_INTERRUPT_STATISTICS", IOCTL_GET_INTERRUPT_STATISTICS, nullptr, 0, &statistics,
                            sizeof(statistics)) ||
            !client.Request("IOCTL_GET_CURRENT_BANK", IOCTL_GET_CURRENT_BANK, nullptr, 0, &bank, sizeof(bank))) {
            return 1;
        }
        double latency =
            static_cast<double>(statistics.dpcTimestamp - statistics.isrTimestamp) / kCounterTicksPerMicrosecond;
        std::printf("  %u s  streaming %u, bank %3u, missed interrupts %u, ISR to DPC %.1f us\n", second,
                    statistics.streaming, bank, statistics.missedInterrupts, latency);
        if (statistics.streaming == 0) {
            std::printf("  the stream has ended: the driver stopped it when the device was stopped, moved or "
                        "removed (see the device host's log)\n");
            return 1;
        }
    }
    return client.Request("IOCTL_STOP_STREAMING", IOCTL_STOP_STREAMING, nullptr, 0, nullptr, 0) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Reports the first audio interface of a running device host and streams from it for a while."};
    std::string root;
    unsigned seconds = 3;
    app.add_option("--root", root,
                   "machine root of the device host (default: $VEXLO_MACHINE_ROOT, else "
                   "$XDG_DATA_HOME/vexlo/machine or ~/.local/share/vexlo/machine)");
    app.add_option("--stream", seconds, "seconds to stream (0: none)")->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    if (!root.empty()) {
        // The system services follow the machine root this names, from their first use on.
        ::setenv("VEXLO_MACHINE_ROOT", root.c_str(), 1);
    }
    // A reading a second is worth seeing as it comes, also through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    SetLastError(ERROR_SUCCESS);
    std::vector<std::u16string> paths = EnumerateDevicePaths();
    if (paths.empty()) {
        const char *why = GetLastError() == ERROR_ACCESS_DENIED
                              ? "the device host of this machine root serves another user (vexlo-devhost status says "
                                "which); start one of your own on a root of your own"
                              : "no audio interface is present (is the device host running? vexlo-devhost start; "
                                "plug one in with vexlo-devhost plug)";
        std::fprintf(stderr, "vexlo-bringup: %s\n", why);
        return 1;
    }
    std::printf("Opening %s\n", devicelib::Utf16ToUtf8(paths.front()).c_str());
    DeviceHandle device = OpenDeviceHandle(paths.front());
    if (!device) {
        std::fprintf(stderr, "vexlo-bringup: the interface cannot be opened (error %lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    Client client(device.get());
    int result = Report(client);
    if (result == 0 && seconds != 0) {
        result = Stream(client, seconds);
    }
    return result;
}
