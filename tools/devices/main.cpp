// vexlo-devices: the audio interfaces of this machine as the plug-in and the control panel see
// them (serial, name, path, driver version, channel table, the settings they run with), and
// the live interrupt statistics and PCIe load of one of them.
#include <AudioFormat.h>
#include <DeviceDiscovery.h>
#include <DriverClient.h>
#include <Utf8.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using devicelib::Utf16ToUtf8;

// The rate a settings record's code names; DSD and unassigned codes have no PCM rate.
std::optional<SampleRate> RateOfCode(ULONG code)
{
    if (code > RateCode384000) {
        return std::nullopt;
    }
    return SampleRateOfCode(code);
}

std::string SettingsText(const SETTINGS_RECORD &settings)
{
    std::optional<SampleRate> rate = RateOfCode(settings.rateCode);
    std::string text = rate ? Utf16ToUtf8(SampleRateName(*rate)) : "rate code " + std::to_string(settings.rateCode);
    text += ", " + std::to_string(2u << settings.bufferSizeCode) + " frames";
    text += ", " + std::to_string(2u << settings.channelCountCode) + " channels";
    text += settings.sampleFormat & 1 ? ", float" : ", integer";
    return text;
}

void PrintDevice(const ThunderboltWatcher::Device &device)
{
    std::printf("%s  %s\n", Utf16ToUtf8(device.serial).c_str(), Utf16ToUtf8(device.name).c_str());
    std::printf("  path             %s\n", Utf16ToUtf8(device.path).c_str());
    DeviceHandle handle = OpenDeviceHandle(device.path);
    if (!handle) {
        std::printf("  (the device can no longer be opened: it was removed or is in use by the system)\n");
        return;
    }
    std::optional<std::u16string> version = GetDriverVersionText(handle.get());
    std::printf("  driver version   %s\n", version ? Utf16ToUtf8(*version).c_str() : "Error.");
    std::printf("  channels         ");
    if (std::optional<ChannelCountsByRate> counts = GetChannelCounts(handle.get())) {
        const char *separator = "";
        for (const auto &[rate, count] : *counts) {
            std::printf("%s%s: %u", separator, Utf16ToUtf8(SampleRateName(rate)).c_str(), count);
            separator = ", ";
        }
        std::printf("\n");
    } else {
        std::printf("the channel table cannot be read\n");
    }
    std::optional<SETTINGS_RECORD> settings = GetDeviceSettingsRecord(handle.get());
    std::printf("  running with     %s\n", settings ? SettingsText(*settings).c_str() : "the settings cannot be read");
}

volatile std::sig_atomic_t interrupted = 0;

// Ends a watch whose device stopped answering, saying why.
int NoLongerAnswers(DWORD error)
{
    if (error == ERROR_DEVICE_NOT_CONNECTED) {
        std::fprintf(stderr, "vexlo-devices: the device host serving this machine has gone (it was stopped or "
                             "killed); start it again (vexlo-devhost start) and watch again\n");
    } else {
        std::fprintf(stderr,
                     "vexlo-devices: the device no longer answers (error %lu): it was removed or stopped; "
                     "vexlo-devices list shows the devices there are\n",
                     static_cast<unsigned long>(error));
    }
    return 1;
}

int Watch(const std::u16string &path, double seconds, unsigned intervalMilliseconds)
{
    DeviceHandle handle = OpenDeviceHandle(path);
    if (!handle) {
        std::fprintf(stderr, "vexlo-devices: the device cannot be opened (error %u)\n", GetLastError());
        return 1;
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    std::signal(SIGINT, [](int) { interrupted = 1; });
    std::printf("time_s  streaming  missed  isr_to_dpc_us  load_us_per_16  load_%%\n");
    const auto start = std::chrono::steady_clock::now();
    while (!interrupted) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The load register answers while the device does; when it does not, the reason is its own.
        std::optional<uint16_t> load = ReadLoadRegister(handle.get());
        if (!load) {
            return NoLongerAnswers(GetLastError());
        }
        std::optional<SInterruptStatistics> statistics = GetInterruptStatistics(handle.get());
        std::optional<SETTINGS_RECORD> settings = GetDeviceSettingsRecord(handle.get());
        std::optional<SampleRate> rate = settings ? RateOfCode(settings->rateCode) : std::nullopt;
        std::printf("%6.1f  %-9s  ", elapsed, statistics ? "yes" : "no");
        if (statistics) {
            const double latency = static_cast<double>(statistics->dpcTimestamp - statistics->isrTimestamp) * 1e6 /
                                   static_cast<double>(frequency.QuadPart);
            std::printf("%6u  %13.1f  ", statistics->missedInterrupts, latency);
        } else {
            std::printf("%6s  %13s  ", "-", "-");
        }
        std::printf("%14u  ", *load);
        if (rate) {
            // The load is the time spent per 16 frames; as a share of their duration.
            const double period = 16.0 * 1e6 / static_cast<double>(*rate);
            std::printf("%5.1f", *load * 100.0 / period);
        } else {
            std::printf("%5s", "-");
        }
        std::printf("\n");
        std::fflush(stdout);
        if (seconds > 0 && elapsed >= seconds) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(intervalMilliseconds));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"The audio interfaces of this machine, as the plug-in and the control panel see them"};
    app.require_subcommand(0, 1);
    app.add_subcommand("list", "list every device with its driver version, channels and settings (the default)");
    CLI::App *watch = app.add_subcommand("watch", "show one device's interrupt statistics and PCIe load as they go");
    std::string serial;
    double seconds = 0;
    unsigned interval = 500;
    watch->add_option("serial", serial, "the device's serial (default: the first device)");
    watch->add_option("--seconds", seconds, "stop after this many seconds (default: until Ctrl-C)")
        ->check(CLI::NonNegativeNumber);
    watch->add_option("--interval-ms", interval, "milliseconds between readings")->check(CLI::Range(10u, 60000u));
    CLI11_PARSE(app, argc, argv);

    std::vector<ThunderboltWatcher::Device> devices;
    try {
        devices = EnumerateDevices();
    } catch (const std::range_error &) {
        std::fprintf(stderr, "vexlo-devices: a device reports an identity text that is not valid UTF-8; "
                             "its firmware or information text needs repair\n");
        return 1;
    }
    if (devices.empty()) {
        std::fprintf(stderr, "vexlo-devices: no audio interface is present (is the device host running? "
                             "try vexlo-devhost status)\n");
        return 1;
    }
    if (*watch) {
        auto chosen = devices.begin();
        if (!serial.empty()) {
            chosen = std::find_if(devices.begin(), devices.end(),
                                  [&](const auto &d) { return Utf16ToUtf8(d.serial) == serial; });
            if (chosen == devices.end()) {
                std::fprintf(stderr, "vexlo-devices: no device has the serial %s; vexlo-devices list shows them\n",
                             serial.c_str());
                return 1;
            }
        }
        std::printf("watching %s (%s)\n", Utf16ToUtf8(chosen->serial).c_str(), Utf16ToUtf8(chosen->name).c_str());
        return Watch(chosen->path, seconds, interval);
    }
    for (const ThunderboltWatcher::Device &device : devices) {
        PrintDevice(device);
    }
    return 0;
}
