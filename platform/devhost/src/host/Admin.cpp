// Administration commands, served on the host's event loop one at a time. Requests and
// replies are JSON objects: {"command": "...", arguments...} -> {"ok": true, results...} or
// {"ok": false, "error": "what went wrong and what to do"}. The reply to "timing-page" carries
// the device's timing page as a descriptor.
#include "Host.h"

#include "InterfacePath.h"
#include "MachineDescription.h"

#include <kernel/Holdings.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <map>

namespace devhost {

using nlohmann::json;

namespace {

// The driver's event provider.
constexpr GUID kDriverProvider = {0x35F683D9, 0xB72A, 0x41E9, {0xB3, 0xA9, 0x70, 0x3E, 0x8A, 0x14, 0x44, 0x3C}};

struct CommandError {
    std::string text;
};

[[noreturn]] void Fail(const std::string &text)
{
    throw CommandError{text};
}

unsigned Slot(const json &request)
{
    if (!request.contains("device") || !request["device"].is_number_unsigned()) {
        Fail("name the device by its slot number (\"device\": N); vexlo-devhost devices lists them");
    }
    return request["device"].get<unsigned>();
}

template <typename Number>
Number Optional(const json &request, const char *key, Number fallback)
{
    if (!request.contains(key)) {
        return fallback;
    }
    if (!request[key].is_number_unsigned()) {
        Fail(std::string("\"") + key + "\" must be a whole number of at least 0");
    }
    return request[key].get<Number>();
}

std::string OptionalText(const json &request, const char *key)
{
    if (!request.contains(key)) {
        return {};
    }
    if (!request[key].is_string()) {
        Fail(std::string("\"") + key + "\" must be a string");
    }
    return request[key].get<std::string>();
}

} // namespace

// One handler per command: each reads its arguments from the request, acts on the host and
// returns the reply's results; a failure is thrown as a CommandError with its text.
class AdminCommands {
public:
    using Handler = json (AdminCommands::*)();

    AdminCommands(Host &host, const json &request, UniqueFd &descriptor)
        : host_(host), request_(request), descriptor_(descriptor)
    {
    }

    json Status();
    json Devices();
    json TimingPage();
    json Plug();
    json Unplug() { return OnDevice(&DeviceTable::Unplug, "unplugged"); }
    json SurpriseRemove() { return OnDevice(&DeviceTable::SurpriseRemove, "surprise-removed"); }
    json PowerCycle() { return OnDevice(&DeviceTable::PowerCycle, "powered down and up"); }
    json Restart() { return OnDevice(&DeviceTable::Restart, "stopped and started"); }
    json Rebalance() { return OnDevice(&DeviceTable::Rebalance, "stopped, moved to new windows and started"); }
    json ClockFault();
    json Signal();
    json TraceStart();
    json TraceStop();
    json Stop();

private:
    void Check(bool done) const
    {
        if (!done) {
            Fail(error_);
        }
    }
    // The commands that do one thing to the device in a slot, and say what they did.
    json OnDevice(bool (DeviceTable::*action)(unsigned, std::string &), const char *done);

    Host &host_;
    const json &request_;
    UniqueFd &descriptor_;
    std::string error_;
};

namespace {

// By name; an unknown command is answered with the names in this order.
const std::map<std::string, AdminCommands::Handler> kCommands = {
    {"status", &AdminCommands::Status},          {"devices", &AdminCommands::Devices},
    {"timing-page", &AdminCommands::TimingPage}, {"plug", &AdminCommands::Plug},
    {"unplug", &AdminCommands::Unplug},          {"surprise-remove", &AdminCommands::SurpriseRemove},
    {"power-cycle", &AdminCommands::PowerCycle}, {"restart", &AdminCommands::Restart},
    {"rebalance", &AdminCommands::Rebalance},    {"clock-fault", &AdminCommands::ClockFault},
    {"signal", &AdminCommands::Signal},          {"trace-start", &AdminCommands::TraceStart},
    {"trace-stop", &AdminCommands::TraceStop},   {"stop", &AdminCommands::Stop},
};

} // namespace

json AdminCommands::Status()
{
    kernel::DriverHoldings held = kernel::CurrentHoldings();
    json holdings{{"contiguousBytes", held.contiguousBytes}, {"mdls", held.mdls},
                  {"stringBuffers", held.stringBuffers},     {"ioSpaceMappings", held.ioSpaceMappings},
                  {"userMappings", held.userMappings},       {"frameworkObjects", held.frameworkObjects}};
    return json{{"pid", ::getpid()},
                {"driverHoldings", holdings},
                {"root", host_.paths_.root.string()},
                {"clientSocket", host_.paths_.clientSocket.string()},
                {"adminSocket", host_.paths_.adminSocket.string()},
                {"log", host_.paths_.log.string()},
                {"driver", host_.image_->Path().string()},
                {"devices", host_.devices_->List().size()},
                {"tracing", host_.trace_ != nullptr}};
}

json AdminCommands::Devices()
{
    json list = json::array();
    for (const DeviceSummary &device : host_.devices_->List()) {
        list.push_back({{"slot", device.slot},
                        {"instance", device.instanceId},
                        {"state", device.state},
                        {"friendlyName", device.friendlyName},
                        {"interfaces", device.interfaces},
                        {"handles", device.handles},
                        {"registerWrites", device.registerWrites},
                        {"interrupts", device.interrupts},
                        {"dmaHalves", device.dmaHalves},
                        {"windows", device.windows},
                        {"mappedWindows", device.mapped},
                        {"timingPage", device.timingPage}});
    }
    return json{{"devices", list}};
}

json AdminCommands::TimingPage()
{
    descriptor_ = host_.devices_->TimingPage(Slot(request_), error_);
    Check(static_cast<bool>(descriptor_));
    return json::object();
}

json AdminCommands::Plug()
{
    DeviceSetup description;
    std::string snippet = OptionalText(request_, "description");
    if (!snippet.empty()) {
        MachineDescription parsed = ParseMachineDescription(snippet, "description");
        if (!parsed.error.empty()) {
            Fail("the device description does not parse: " + parsed.error);
        }
        if (parsed.devices.size() != 1) {
            Fail("a device description for plug describes exactly one device");
        }
        description = std::move(parsed.devices.front());
    } else {
        std::string preset = OptionalText(request_, "preset");
        std::string serial = OptionalText(request_, "serial");
        Check(PresetDevice(preset.empty() ? "full" : preset, serial.empty() ? host_.devices_->UnusedSerial() : serial,
                           description.hardware, error_));
    }
    unsigned slot = 0;
    Check(host_.devices_->Plug(std::move(description), slot, error_));
    std::printf("device %u plugged in\n", slot);
    return json{{"device", slot}};
}

json AdminCommands::OnDevice(bool (DeviceTable::*action)(unsigned, std::string &), const char *done)
{
    unsigned slot = Slot(request_);
    Check((*host_.devices_.*action)(slot, error_));
    std::printf("device %u %s\n", slot, done);
    return json::object();
}

json AdminCommands::ClockFault()
{
    auto skip = Optional<uint32_t>(request_, "skipBanks", 0);
    auto stall = Optional<int64_t>(request_, "stallMicroseconds", 0);
    Check(host_.devices_->ClockFault(Slot(request_), skip, std::chrono::microseconds(stall), error_));
    return json::object();
}

json AdminCommands::Signal()
{
    static const std::map<std::string, hardware::SignalMode> kModes = {
        {"silence", hardware::SignalMode::Silence},
        {"test-signal", hardware::SignalMode::TestSignal},
        {"loopback", hardware::SignalMode::Loopback}};
    auto mode = kModes.find(OptionalText(request_, "mode"));
    if (mode == kModes.end()) {
        Fail("the signal is one of silence, test-signal and loopback");
    }
    unsigned slot = Slot(request_);
    Check(host_.devices_->SetSignal(slot, mode->second, error_));
    std::printf("device %u records %s\n", slot, mode->first.c_str());
    return json::object();
}

json AdminCommands::TraceStart()
{
    if (host_.trace_ != nullptr) {
        Fail("a trace is running already; stop it first with vexlo-devhost trace stop");
    }
    auto level = Optional<unsigned>(request_, "level", 4);
    std::string keywordText = OptionalText(request_, "keyword");
    ULONGLONG keyword = 0x8000000000000000ull;
    if (!keywordText.empty()) {
        size_t used = 0;
        try {
            keyword = std::stoull(keywordText, &used, 0);
        } catch (const std::exception &) {
            used = 0;
        }
        if (used != keywordText.size()) {
            Fail("the keyword \"" + keywordText + "\" is no number (write it as 0x8000000000000000)");
        }
    }
    if (level > 255) {
        Fail("the level is 0 to 255 (4 is informational)");
    }
    host_.traceFile_ = TraceFile::Create(OptionalText(request_, "csv"), OptionalText(request_, "json"), error_);
    Check(host_.traceFile_ != nullptr);
    TraceFile *file = host_.traceFile_.get();
    host_.trace_ =
        std::make_unique<kernel::TraceSession>([file](const kernel::TraceEvent &event) { file->Write(event); });
    host_.trace_->EnableProvider(kDriverProvider, static_cast<UCHAR>(level), keyword);
    std::printf("tracing the driver's events at level %u, keyword 0x%llx\n", level,
                static_cast<unsigned long long>(keyword));
    return json::object();
}

json AdminCommands::TraceStop()
{
    if (host_.trace_ == nullptr) {
        Fail("no trace is running; start one with vexlo-devhost trace start");
    }
    host_.trace_.reset();
    uint64_t events = host_.traceFile_->Events();
    host_.traceFile_.reset();
    std::printf("trace stopped after %llu events\n", static_cast<unsigned long long>(events));
    return json{{"events", events}};
}

json AdminCommands::Stop()
{
    std::printf("stop requested\n");
    host_.stopRequested_ = true;
    return json::object();
}

std::string Host::Administer(const std::string &text, UniqueFd &descriptor)
{
    json request = json::parse(text, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("command") ||
        !request["command"].is_string()) {
        return json{{"ok", false}, {"error", "an admin request is a JSON object with a \"command\" string"}}.dump();
    }
    std::string command = request["command"].get<std::string>();
    auto found = kCommands.find(command);
    if (found == kCommands.end()) {
        std::string names;
        for (const auto &[name, handler] : kCommands) {
            names += (names.empty() ? "" : ", ") + name;
        }
        return json{{"ok", false}, {"error", "unknown command \"" + command + "\"; the commands are " + names}}.dump();
    }
    try {
        AdminCommands commands(*this, request, descriptor);
        json reply = (commands.*found->second)();
        reply["ok"] = true;
        return reply.dump();
    } catch (const CommandError &failure) {
        return json{{"ok", false}, {"error", failure.text}}.dump();
    } catch (const json::exception &failure) {
        return json{{"ok", false}, {"error", std::string("bad arguments: ") + failure.what()}}.dump();
    }
}

} // namespace devhost
