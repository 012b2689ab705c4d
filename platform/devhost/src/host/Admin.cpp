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

#include <functional>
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

std::string Host::Administer(const std::string &text, UniqueFd &descriptor)
{
    json request = json::parse(text, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("command") ||
        !request["command"].is_string()) {
        return json{{"ok", false}, {"error", "an admin request is a JSON object with a \"command\" string"}}.dump();
    }
    std::string command = request["command"].get<std::string>();
    std::string error;
    auto check = [&](bool done) {
        if (!done) {
            Fail(error);
        }
    };

    const std::map<std::string, std::function<json()>> commands = {
        {"status",
         [&] {
             kernel::DriverHoldings held = kernel::CurrentHoldings();
             json holdings{{"contiguousBytes", held.contiguousBytes},
                           {"mdls", held.mdls},
                           {"stringBuffers", held.stringBuffers},
                           {"ioSpaceMappings", held.ioSpaceMappings},
                           {"userMappings", held.userMappings},
                           {"frameworkObjects", held.frameworkObjects}};
             return json{{"pid", ::getpid()},
                         {"driverHoldings", holdings},
                         {"root", paths_.root.string()},
                         {"clientSocket", paths_.clientSocket.string()},
                         {"adminSocket", paths_.adminSocket.string()},
                         {"log", paths_.log.string()},
                         {"driver", image_->Path().string()},
                         {"devices", devices_->List().size()},
                         {"tracing", trace_ != nullptr}};
         }},
        {"devices",
         [&] {
             json list = json::array();
             for (const DeviceSummary &device : devices_->List()) {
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
         }},
        {"timing-page",
         [&] {
             descriptor = devices_->TimingPage(Slot(request), error);
             check(static_cast<bool>(descriptor));
             return json::object();
         }},
        {"plug",
         [&] {
             DeviceSetup description;
             std::string snippet = OptionalText(request, "description");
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
                 std::string preset = OptionalText(request, "preset");
                 std::string serial = OptionalText(request, "serial");
                 check(PresetDevice(preset.empty() ? "full" : preset, serial.empty() ? devices_->UnusedSerial() : serial,
                                    description.hardware, error));
             }
             unsigned slot = 0;
             check(devices_->Plug(std::move(description), slot, error));
             std::printf("device %u plugged in\n", slot);
             return json{{"device", slot}};
         }},
        {"unplug",
         [&] {
             check(devices_->Unplug(Slot(request), error));
             std::printf("device %u unplugged\n", Slot(request));
             return json::object();
         }},
        {"surprise-remove",
         [&] {
             check(devices_->SurpriseRemove(Slot(request), error));
             std::printf("device %u surprise-removed\n", Slot(request));
             return json::object();
         }},
        {"power-cycle",
         [&] {
             check(devices_->PowerCycle(Slot(request), error));
             std::printf("device %u powered down and up\n", Slot(request));
             return json::object();
         }},
        {"restart",
         [&] {
             check(devices_->Restart(Slot(request), error));
             std::printf("device %u stopped and started\n", Slot(request));
             return json::object();
         }},
        {"rebalance",
         [&] {
             check(devices_->Rebalance(Slot(request), error));
             std::printf("device %u stopped, moved to new windows and started\n", Slot(request));
             return json::object();
         }},
        {"clock-fault",
         [&] {
             auto skip = Optional<uint32_t>(request, "skipBanks", 0);
             auto stall = Optional<int64_t>(request, "stallMicroseconds", 0);
             check(devices_->ClockFault(Slot(request), skip, std::chrono::microseconds(stall), error));
             return json::object();
         }},
        {"signal",
         [&] {
             static const std::map<std::string, hardware::SignalMode> kModes = {
                 {"silence", hardware::SignalMode::Silence},
                 {"test-signal", hardware::SignalMode::TestSignal},
                 {"loopback", hardware::SignalMode::Loopback}};
             auto mode = kModes.find(OptionalText(request, "mode"));
             if (mode == kModes.end()) {
                 Fail("the signal is one of silence, test-signal and loopback");
             }
             check(devices_->SetSignal(Slot(request), mode->second, error));
             std::printf("device %u records %s\n", Slot(request), mode->first.c_str());
             return json::object();
         }},
        {"trace-start",
         [&] {
             if (trace_ != nullptr) {
                 Fail("a trace is running already; stop it first with vexlo-devhost trace stop");
             }
             auto level = Optional<unsigned>(request, "level", 4);
             std::string keywordText = OptionalText(request, "keyword");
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
             traceFile_ = TraceFile::Create(OptionalText(request, "csv"), OptionalText(request, "json"), error);
             check(traceFile_ != nullptr);
             TraceFile *file = traceFile_.get();
             trace_ = std::make_unique<kernel::TraceSession>([file](const kernel::TraceEvent &event) { file->Write(event); });
             trace_->EnableProvider(kDriverProvider, static_cast<UCHAR>(level), keyword);
             std::printf("tracing the driver's events at level %u, keyword 0x%llx\n", level,
                         static_cast<unsigned long long>(keyword));
             return json::object();
         }},
        {"trace-stop",
         [&] {
             if (trace_ == nullptr) {
                 Fail("no trace is running; start one with vexlo-devhost trace start");
             }
             trace_.reset();
             uint64_t events = traceFile_->Events();
             traceFile_.reset();
             std::printf("trace stopped after %llu events\n", static_cast<unsigned long long>(events));
             return json{{"events", events}};
         }},
        {"stop",
         [&] {
             std::printf("stop requested\n");
             stopRequested_ = true;
             return json::object();
         }},
    };

    auto found = commands.find(command);
    if (found == commands.end()) {
        std::string names;
        for (const auto &[name, run] : commands) {
            names += (names.empty() ? "" : ", ") + name;
        }
        return json{{"ok", false}, {"error", "unknown command \"" + command + "\"; the commands are " + names}}.dump();
    }
    try {
        json reply = found->second();
        reply["ok"] = true;
        return reply.dump();
    } catch (const CommandError &failure) {
        return json{{"ok", false}, {"error", failure.text}}.dump();
    } catch (const json::exception &failure) {
        return json{{"ok", false}, {"error", std::string("bad arguments: ") + failure.what()}}.dump();
    }
}

} // namespace devhost
