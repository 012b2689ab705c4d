#include "DeviceHost.h"

#include <DeviceDiscovery.h>
#include <Utf8.h>
#include <devhost/AdminClient.h>
#include <devhost/MachineRoot.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cctype>
#include <fstream>
#include <vector>

extern char **environ;

namespace latency {

namespace {

using devicelib::Utf16ToUtf8;
using nlohmann::json;

// One interface with 256 channels at every rate the benchmark runs.
constexpr char kMachine[] = R"(# The latency benchmark's machine.
[[device]]
preset = "full"
serial = "VX000001"
channels = [ { rate = 44100, count = 256 }, { rate = 48000, count = 256 }, { rate = 88200, count = 256 },
             { rate = 96000, count = 256 }, { rate = 176400, count = 256 }, { rate = 192000, count = 256 },
             { rate = 352800, count = 256 }, { rate = 384000, count = 256 } ]
)";

// Runs the program to its end with its output discarded; its exit code, or -1.
int RunQuietly(const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    int error = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return -1;
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::optional<json> Admin(const std::filesystem::path &root, const json &request, std::string &error)
{
    std::optional<std::string> reply = devhost::AdminCall(devhost::HostPaths(root), request.dump(), error);
    if (!reply) {
        return std::nullopt;
    }
    json parsed = json::parse(*reply, nullptr, false);
    if (parsed.is_discarded() || !parsed.value("ok", false)) {
        error = parsed.is_discarded() ? "the device host sent a reply that is no JSON"
                                      : parsed.value("error", std::string("the command failed"));
        return std::nullopt;
    }
    return parsed;
}

bool SameText(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::unique_ptr<DeviceHost> DeviceHost::Start(const std::filesystem::path &program, std::string &error)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vexlo-latency-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot create a machine root in " + std::filesystem::temp_directory_path().string();
        return nullptr;
    }
    std::unique_ptr<DeviceHost> host(new DeviceHost(pattern, program));
    const std::filesystem::path machine = host->root_ / "machine.toml";
    std::ofstream(machine) << kMachine;
    if (RunQuietly({program.string(), "--root", host->root_.string(), "start", "--machine", machine.string()}) != 0) {
        error = "the device host " + program.string() + " did not start; see " +
                devhost::HostPaths(host->root_).log.string();
        host->program_.clear(); // nothing to stop; the root stays for its log
        return nullptr;
    }
    if (!host->ReadPid(error)) {
        return nullptr;
    }
    return host;
}

std::unique_ptr<DeviceHost> DeviceHost::Attach(const std::filesystem::path &root, std::string &error)
{
    std::unique_ptr<DeviceHost> host(new DeviceHost(root, {}));
    if (!host->ReadPid(error)) {
        return nullptr;
    }
    return host;
}

DeviceHost::~DeviceHost()
{
    if (!Owned()) {
        return;
    }
    RunQuietly({program_.string(), "--root", root_.string(), "stop"});
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

bool DeviceHost::ReadPid(std::string &error)
{
    std::optional<json> status = Admin(root_, json{{"command", "status"}}, error);
    if (!status) {
        return false;
    }
    pid_ = status->value("pid", 0);
    return true;
}

std::optional<HostDevice> DeviceHost::FindDevice(const std::string &serial, std::string &error) const
{
    std::optional<json> listed = Admin(root_, json{{"command", "devices"}}, error);
    if (!listed) {
        return std::nullopt;
    }
    std::vector<ThunderboltWatcher::Device> devices;
    try {
        devices = EnumerateDevices();
    } catch (const std::range_error &) {
        error = "a device reports an identity text that is not valid UTF-8";
        return std::nullopt;
    }
    for (const ThunderboltWatcher::Device &device : devices) {
        if (!serial.empty() && Utf16ToUtf8(device.serial) != serial) {
            continue;
        }
        for (const json &entry : (*listed)["devices"]) {
            for (const json &interface : entry["interfaces"]) {
                if (SameText(interface.get<std::string>(), Utf16ToUtf8(device.path))) {
                    return HostDevice{entry["slot"].get<unsigned>(), device.path, Utf16ToUtf8(device.serial),
                                      entry.value("timingPage", false)};
                }
            }
        }
    }
    error = serial.empty()
                ? "the device host on " + root_.string() + " has no audio interface plugged in"
                : "no audio interface with the serial " + serial + " is plugged in; vexlo-devices list shows them";
    return std::nullopt;
}

bool DeviceHost::SetLoopback(unsigned slot, std::string &error) const
{
    return Admin(root_, json{{"command", "signal"}, {"device", slot}, {"mode", "loopback"}}, error).has_value();
}

} // namespace latency
