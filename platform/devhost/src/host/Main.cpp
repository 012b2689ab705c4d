// vexlo-devhost: starts and stops the device host of a machine root and administers it.
#include "DriverImage.h"
#include "Host.h"
#include "MachineDescription.h"
#include "PrivateRoot.h"

#include <devhost/AdminClient.h>
#include <devhost/MachineRoot.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using devhost::HostPaths;
using nlohmann::json;

struct Options {
    std::string root;
    std::string machine;
    std::string driver;
    bool json = false;
};

int Complain(const std::string &text)
{
    std::fprintf(stderr, "vexlo-devhost: %s\n", text.c_str());
    return 1;
}

bool ReadFile(const std::string &path, std::string &text, std::string &error)
{
    std::ifstream file(path);
    if (!file) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream content;
    content << file.rdbuf();
    text = content.str();
    return true;
}

bool HostOptionsFrom(const Options &options, devhost::HostOptions &host, std::string &error)
{
    host.root = options.root;
    host.driver = options.driver.empty() ? devhost::DefaultDriverPath() : std::filesystem::path(options.driver);
    if (options.machine.empty()) {
        host.machineText = devhost::kDefaultMachineDescription;
        host.machineSource = "default machine";
        return true;
    }
    host.machineSource = options.machine;
    return ReadFile(options.machine, host.machineText, error);
}

// The stop signals arrive through the host's signalfd, so every thread must block them.
void BlockStopSignals()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// Brings the host up and serves; `ready` is told "ready" or the error once the outcome is known.
int Serve(const devhost::HostOptions &options, const std::function<void(const std::string &)> &ready)
{
    BlockStopSignals();
    std::string error;
    std::unique_ptr<devhost::Host> host = devhost::Host::Start(options, error);
    if (host == nullptr) {
        ready("error: " + error);
        return Complain(error);
    }
    std::string outcome = "ready";
    for (const std::string &notice : host->Notices()) {
        outcome += "\n" + notice;
    }
    ready(outcome);
    host->Run();
    host.reset();
    std::printf("device host stopped\n");
    return 0;
}

int Run(const Options &options)
{
    ::umask(077);
    devhost::HostOptions host;
    std::string error;
    if (!HostOptionsFrom(options, host, error)) {
        return Complain(error);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return Serve(host, [](const std::string &) {});
}

// Everything the caller left open goes, but the pipe the outcome is told on: a host that kept
// a pipe of its caller's would keep the caller's reader waiting for as long as it runs.
void CloseInheritedDescriptors(int keep)
{
    if (keep > STDERR_FILENO + 1) {
        ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(keep) - 1, 0);
    }
    ::close_range(static_cast<unsigned>(keep) + 1, ~0u, 0);
}

int Start(const Options &options)
{
    ::umask(077);
    devhost::HostOptions host;
    std::string error;
    if (!HostOptionsFrom(options, host, error)) {
        return Complain(error);
    }
    // The folders are claimed, and checked, before anything is written in them.
    std::optional<HostPaths> claimed = devhost::ClaimPrivateRoot(host.root, error);
    if (!claimed) {
        return Complain(error);
    }
    HostPaths paths = *claimed;
    host.root = paths.root;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return Complain(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child < 0) {
        return Complain(std::string("cannot start a process: ") + std::strerror(errno));
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        CloseInheritedDescriptors(report[1]);
        auto tell = [fd = report[1]](const std::string &outcome) {
            [[maybe_unused]] ssize_t written = ::write(fd, outcome.data(), outcome.size());
            ::close(fd);
        };
        std::string failure;
        devhost::UniqueFd log = devhost::OpenPrivateFile(paths.log, O_WRONLY | O_APPEND, failure);
        devhost::UniqueFd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!nothing) {
            failure = std::string("cannot open /dev/null: ") + std::strerror(errno);
        }
        if (!log || !nothing) {
            tell("error: " + failure);
            ::_exit(1);
        }
        ::dup2(nothing.Get(), STDIN_FILENO);
        ::dup2(log.Get(), STDOUT_FILENO);
        ::dup2(log.Get(), STDERR_FILENO);
        log.Reset();
        nothing.Reset();
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        std::printf("device host %d starting\n", ::getpid());
        ::_exit(Serve(host, tell));
    }
    ::close(report[1]);
    std::string outcome;
    pollfd wait{report[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&wait, 1, 1000) <= 0) {
            continue;
        }
        char buffer[512];
        ssize_t got = ::read(report[0], buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        outcome.append(buffer, static_cast<size_t>(got));
    }
    ::close(report[0]);
    if (outcome.rfind("ready", 0) == 0) {
        // Notices follow the word, a line each.
        std::istringstream notices(outcome.substr(5));
        for (std::string notice; std::getline(notices, notice);) {
            if (!notice.empty()) {
                std::fprintf(stderr, "vexlo-devhost: notice: %s\n", notice.c_str());
            }
        }
        std::printf("device host %d serving machine root %s\n  clients: %s\n  admin:   %s\n  log:     %s\n", child,
                    paths.root.c_str(), paths.clientSocket.c_str(), paths.adminSocket.c_str(), paths.log.c_str());
        return 0;
    }
    if (outcome.rfind("error: ", 0) == 0) {
        return Complain(outcome.substr(7));
    }
    return Complain("the device host did not come up; see " + paths.log.string());
}

std::optional<json> Administer(const Options &options, const json &request)
{
    std::string error;
    std::string text;
    try {
        text = request.dump();
    } catch (const json::type_error &) {
        Complain("an argument is not UTF-8 text (a file name, perhaps); rename it or give it in UTF-8");
        return std::nullopt;
    }
    std::optional<std::string> reply = devhost::AdminCall(HostPaths(options.root), text, error);
    if (!reply) {
        Complain(error);
        return std::nullopt;
    }
    json parsed = json::parse(*reply, nullptr, false);
    if (parsed.is_discarded()) {
        Complain("the device host sent a reply that is no JSON");
        return std::nullopt;
    }
    if (!parsed.value("ok", false)) {
        Complain(parsed.value("error", std::string("the command failed")));
        return std::nullopt;
    }
    return parsed;
}

// Sends one command; prints its JSON reply with --json, else `describe`'s text.
int SendCommand(const Options &options, const json &request, const std::function<void(const json &)> &describe)
{
    std::optional<json> reply = Administer(options, request);
    if (!reply) {
        return 1;
    }
    if (options.json) {
        std::printf("%s\n", reply->dump(2).c_str());
    } else {
        describe(*reply);
    }
    return 0;
}

// What a command whose reply carries nothing to show prints.
std::function<void(const json &)> Say(const char *text)
{
    return [text](const json &) { std::printf("%s\n", text); };
}

int Stop(const Options &options)
{
    HostPaths paths(options.root);
    if (!Administer(options, json{{"command", "stop"}})) {
        return 1;
    }
    // Stopped once the lock is free: the host holds it until its very end.
    int lock = ::open(paths.lock.c_str(), O_RDWR | O_CLOEXEC);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lock >= 0 && std::chrono::steady_clock::now() < deadline) {
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            ::close(lock);
            std::printf("device host on %s stopped\n", paths.root.c_str());
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (lock >= 0) {
        ::close(lock);
    }
    return Complain("the device host did not stop within 60 s; see " + paths.log.string());
}

void PrintDevices(const json &reply)
{
    const json &devices = reply["devices"];
    if (devices.empty()) {
        std::printf("no devices plugged in\n");
    }
    for (const json &device : devices) {
        std::printf("device %u  %-16s %s  %s\n", device["slot"].get<unsigned>(),
                    device["state"].get<std::string>().c_str(), device["instance"].get<std::string>().c_str(),
                    device["friendlyName"].get<std::string>().c_str());
        for (const json &path : device["interfaces"]) {
            std::printf("    interface %s\n", path.get<std::string>().c_str());
        }
        std::printf("    %u open handles, %zu register writes, %llu interrupts, %llu half-buffers by DMA\n",
                    device["handles"].get<unsigned>(), device["registerWrites"].get<size_t>(),
                    device["interrupts"].get<unsigned long long>(), device["dmaHalves"].get<unsigned long long>());
        std::printf("    windows");
        for (const json &window : device["windows"]) {
            std::printf(" %#llx", window.get<unsigned long long>());
        }
        std::printf("\n");
    }
}

void AddSlot(CLI::App *command, unsigned &slot)
{
    command->add_option("device", slot, "slot number of the device (see devices)")->required();
}

// A command of the program: its subcommand, and its handler, run when the subcommand is given.
// The Add functions below define one each, with the options it reads.
struct Command {
    CLI::App *subcommand;
    std::function<int()> run;
};

// start and run: the commands that bring a host up, and read the machine and driver to bring up.
Command AddHostCommand(CLI::App &app, Options &options, const char *name, const char *help,
                       int (*bringUp)(const Options &))
{
    CLI::App *command = app.add_subcommand(name, help);
    command->add_option("--machine", options.machine, "machine description (TOML); default: one full device")
        ->check(CLI::ExistingFile);
    command->add_option("--driver", options.driver,
                        "driver binary (default: VexloThunderboltDriver.sys beside this program)");
    return {command, [&options, bringUp] { return bringUp(options); }};
}

Command AddStop(CLI::App &app, const Options &options)
{
    CLI::App *stop = app.add_subcommand("stop", "stop the device host: devices removed, driver unloaded");
    return {stop, [&options] { return Stop(options); }};
}

Command AddStatus(CLI::App &app, const Options &options)
{
    CLI::App *status = app.add_subcommand("status", "show the running host: process, sockets, driver");
    return {status, [&options] {
                return SendCommand(options, json{{"command", "status"}}, [](const json &reply) {
                    std::printf(
                        "device host %d serving %s\n  clients: %s\n  admin:   %s\n  driver:  %s\n  devices: %zu\n",
                        reply["pid"].get<int>(), reply["root"].get<std::string>().c_str(),
                        reply["clientSocket"].get<std::string>().c_str(),
                        reply["adminSocket"].get<std::string>().c_str(), reply["driver"].get<std::string>().c_str(),
                        reply["devices"].get<size_t>());
                });
            }};
}

Command AddDevices(CLI::App &app, const Options &options)
{
    CLI::App *devices = app.add_subcommand("devices", "list the plugged-in devices");
    return {devices, [&options] { return SendCommand(options, json{{"command", "devices"}}, PrintDevices); }};
}

struct PlugArguments {
    std::string preset;
    std::string serial;
    std::string description;
};

int Plug(const Options &options, const PlugArguments &arguments)
{
    json request{{"command", "plug"}};
    if (!arguments.description.empty()) {
        std::string text;
        std::string error;
        if (!ReadFile(arguments.description, text, error)) {
            return Complain(error);
        }
        // Checked here too, so that an error names the file, and text that is no UTF-8 never
        // reaches the JSON request.
        devhost::MachineDescription parsed = devhost::ParseMachineDescription(text, arguments.description);
        if (!parsed.error.empty()) {
            return Complain("the device description does not parse: " + parsed.error);
        }
        request["description"] = text;
    } else {
        request["preset"] = arguments.preset;
        request["serial"] = arguments.serial;
    }
    return SendCommand(options, request, [](const json &reply) {
        std::printf("device %u plugged in\n", reply["device"].get<unsigned>());
    });
}

Command AddPlug(CLI::App &app, const Options &options)
{
    CLI::App *plug = app.add_subcommand("plug", "plug in a device from a preset or a TOML description");
    auto arguments = std::make_shared<PlugArguments>();
    plug->add_option("--preset", arguments->preset, "full (256 channels) or compact (64 channels)");
    plug->add_option("--serial", arguments->serial, "serial number for the preset's device");
    plug->add_option("--description", arguments->description, "TOML file describing one device")
        ->check(CLI::ExistingFile);
    return {plug, [&options, arguments] { return Plug(options, *arguments); }};
}

// The commands that do one thing to the device in a slot; the admin command has the same name.
Command AddDeviceAction(CLI::App &app, const Options &options, const char *name, const char *help, const char *done)
{
    CLI::App *action = app.add_subcommand(name, help);
    auto slot = std::make_shared<unsigned>(0);
    AddSlot(action, *slot);
    return {action, [&options, name, done, slot] {
                return SendCommand(options, json{{"command", name}, {"device", *slot}}, Say(done));
            }};
}

struct ClockFaultArguments {
    unsigned slot = 0;
    uint32_t skipBanks = 0;
    int64_t stallMicroseconds = 0;
};

Command AddClockFault(CLI::App &app, const Options &options)
{
    CLI::App *clockFault = app.add_subcommand("clock-fault", "make a device's sample clock skip banks or stall once");
    auto arguments = std::make_shared<ClockFaultArguments>();
    clockFault->add_option("--skip", arguments->skipBanks, "banks the next half-buffer skips");
    clockFault->add_option("--stall-us", arguments->stallMicroseconds, "microseconds the clock thread stalls once")
        ->check(CLI::NonNegativeNumber);
    AddSlot(clockFault, arguments->slot);
    return {clockFault, [&options, arguments] {
                return SendCommand(options,
                                   json{{"command", "clock-fault"},
                                        {"device", arguments->slot},
                                        {"skipBanks", arguments->skipBanks},
                                        {"stallMicroseconds", arguments->stallMicroseconds}},
                                   Say("clock fault set"));
            }};
}

struct SignalArguments {
    unsigned slot = 0;
    std::string mode;
};

Command AddSignal(CLI::App &app, const Options &options)
{
    CLI::App *signal = app.add_subcommand("signal", "choose what a device's record channels carry");
    auto arguments = std::make_shared<SignalArguments>();
    AddSlot(signal, arguments->slot);
    signal->add_option("mode", arguments->mode, "silence, test-signal (a sine per channel) or loopback")
        ->required()
        ->check(CLI::IsMember({"silence", "test-signal", "loopback"}));
    return {signal, [&options, arguments] {
                return SendCommand(options,
                                   json{{"command", "signal"}, {"device", arguments->slot}, {"mode", arguments->mode}},
                                   Say("signal set"));
            }};
}

struct TraceArguments {
    std::string csv;
    std::string traceJson;
    unsigned level = 4;
    std::string keyword = "0x8000000000000000";
};

Command AddTraceStart(CLI::App &trace, const Options &options)
{
    CLI::App *start = trace.add_subcommand("start", "enable the driver's event provider and write its events");
    auto arguments = std::make_shared<TraceArguments>();
    start->add_option("--csv", arguments->csv, "CSV file: id,event,timestamp_us,value");
    start->add_option("--json", arguments->traceJson, "Chrome/Perfetto trace-event JSON file");
    start->add_option("--level", arguments->level, "highest level to record (4 = informational)")
        ->capture_default_str();
    start->add_option("--keyword", arguments->keyword, "keywords to match (any)")->capture_default_str();
    return {start, [&options, arguments] {
                auto absolute = [](const std::string &path) {
                    return path.empty() ? path : std::filesystem::absolute(path).string();
                };
                return SendCommand(options,
                                   json{{"command", "trace-start"},
                                        {"csv", absolute(arguments->csv)},
                                        {"json", absolute(arguments->traceJson)},
                                        {"level", arguments->level},
                                        {"keyword", arguments->keyword}},
                                   Say("trace started"));
            }};
}

Command AddTraceStop(CLI::App &trace, const Options &options)
{
    CLI::App *stop = trace.add_subcommand("stop", "stop recording and complete the files");
    return {stop, [&options] {
                return SendCommand(options, json{{"command", "trace-stop"}}, [](const json &reply) {
                    std::printf("trace stopped after %llu events\n", reply["events"].get<unsigned long long>());
                });
            }};
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Starts, stops and administers the device host of a machine root: the process that plays the "
                 "machine's kernel, loads the driver and serves every client process."};
    app.require_subcommand(1);
    // Options of the whole program may also follow the command (`status --json`, `start --root R`).
    app.fallthrough();
    Options options;
    options.root = devhost::MachineRoot().string();
    app.add_option("--root", options.root,
                   "machine root (default: $VEXLO_MACHINE_ROOT, else "
                   "$XDG_DATA_HOME/vexlo/machine or ~/.local/share/vexlo/machine)")
        ->capture_default_str();
    app.add_flag("--json", options.json, "print the host's replies as JSON");

    std::vector<Command> commands = {
        AddHostCommand(app, options, "start", "start the device host in the background; returns once it listens",
                       Start),
        AddHostCommand(app, options, "run", "run the device host in the foreground until SIGTERM or SIGINT", Run),
        AddStop(app, options),
        AddStatus(app, options),
        AddDevices(app, options),
        AddPlug(app, options),
        AddDeviceAction(app, options, "unplug", "remove a device that has no open handles", "device unplugged"),
        AddDeviceAction(app, options, "surprise-remove", "pull a device out, open handles or not",
                        "device surprise-removed"),
        AddDeviceAction(app, options, "power-cycle", "take a device to D3 and back to D0",
                        "device powered down and up"),
        AddDeviceAction(app, options, "restart", "stop and restart a device that has no open handles",
                        "device stopped and restarted"),
        AddDeviceAction(app, options, "rebalance",
                        "stop a device with its handles open, move its register windows and start it again",
                        "device stopped, moved to new windows and started"),
        AddClockFault(app, options),
        AddSignal(app, options),
    };
    CLI::App *trace = app.add_subcommand("trace", "record the driver's events");
    trace->require_subcommand(1);
    commands.push_back(AddTraceStart(*trace, options));
    commands.push_back(AddTraceStop(*trace, options));

    CLI11_PARSE(app, argc, argv);

    for (const Command &command : commands) {
        if (*command.subcommand) {
            return command.run();
        }
    }
    return 0;
}
