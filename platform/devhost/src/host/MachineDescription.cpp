#include "MachineDescription.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>

namespace devhost {

const std::string_view kDefaultMachineDescription = R"(# The default machine: one interface with the full channel table.
[[device]]
preset = "full"
serial = "VX000001"
)";

namespace {

// A device as the description builds it: the text's lines in order, then the numbers.
struct DeviceDraft {
    std::vector<std::pair<std::string, std::string>> identity; // NAME, TYPE, SN, MOD, ID, DVER
    std::vector<std::pair<std::string, std::string>> channels; // rate key, count
    hardware::DeviceDescription numbers;

    void Set(const std::string &key, const std::string &value)
    {
        for (auto &[existing, text] : identity) {
            if (existing == key) {
                text = value;
                return;
            }
        }
        identity.emplace_back(key, value);
    }

    hardware::DeviceDescription Build() const
    {
        hardware::DeviceDescription device = numbers;
        std::vector<std::pair<std::string, std::string>> lines = identity;
        lines.insert(lines.end(), channels.begin(), channels.end());
        device.informationText = hardware::InformationText(lines);
        return device;
    }
};

std::optional<DeviceDraft> Preset(std::string_view name, std::string_view serial)
{
    std::vector<std::pair<std::string, std::string>> counts;
    const char *model;
    if (name == "full") {
        counts = {{"441:", "256"}, {"48:", "256"}, {"882:", "128"}, {"96:", "128"},
                  {"1764:", "64"}, {"192:", "64"}, {"3528:", "32"}, {"384:", "32"}};
        model = "VX-256";
    } else if (name == "compact") {
        counts = {{"441:", "64"}, {"48:", "64"}, {"882:", "32"}, {"96:", "32"}, {"1764:", "16"}, {"192:", "16"}};
        model = "VX-64";
    } else {
        return std::nullopt;
    }
    DeviceDraft draft;
    draft.identity = {{"NAME:", "Vexlo TB Interface"},
                      {"TYPE:", "Thunderbolt PCIe"},
                      {"SN:", std::string(serial)},
                      {"MOD:", model},
                      {"ID:", "4660"},
                      {"DVER:", "3"}};
    draft.channels = std::move(counts);
    hardware::DeviceDescription defaults = hardware::DefaultDeviceDescription();
    draft.numbers.inputLatency = defaults.inputLatency;
    draft.numbers.outputLatency = defaults.outputLatency;
    draft.numbers.pcieLoad = defaults.pcieLoad;
    draft.numbers.interfaceVersion = defaults.interfaceVersion;
    return draft;
}

std::optional<std::string> RateKey(const toml::node &rate)
{
    static const std::map<int64_t, std::string> byHertz = {{44100, "441:"},   {48000, "48:"},    {88200, "882:"},
                                                           {96000, "96:"},    {176400, "1764:"}, {192000, "192:"},
                                                           {352800, "3528:"}, {384000, "384:"}};
    if (auto hertz = rate.value<int64_t>()) {
        auto key = byHertz.find(*hertz);
        return key != byHertz.end() ? std::optional(key->second) : std::nullopt;
    }
    if (auto text = rate.value<std::string>(); text && (*text == "DSD64" || *text == "DSD128")) {
        return *text + ":";
    }
    return std::nullopt;
}

// A description error at a node: "source:line:column: what".
struct DescriptionError {
    std::string text;
};

[[noreturn]] void Fail(std::string_view source, const toml::node &at, const std::string &what)
{
    std::ostringstream text;
    text << source << ':' << at.source().begin.line << ':' << at.source().begin.column << ": " << what;
    throw DescriptionError{text.str()};
}

uint32_t Unsigned(std::string_view source, std::string_view key, const toml::node &value)
{
    std::optional<int64_t> number = value.value<int64_t>();
    if (!value.is_integer() || !number || *number < 0 || *number > UINT32_MAX) {
        Fail(source, value, std::string(key) + " must be a whole number from 0 to 4294967295");
    }
    return static_cast<uint32_t>(*number);
}

bool HasControlCharacter(std::string_view text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string Text(std::string_view source, std::string_view key, const toml::node &value, size_t longest)
{
    if (!value.is_string()) {
        Fail(source, value, std::string(key) + " must be a string");
    }
    std::string text = *value.value<std::string>();
    // A NUL would end the field in the device's identity early, a line break the line itself.
    if (text.size() > longest || HasControlCharacter(text)) {
        Fail(source, value,
             std::string(key) + " must be one line of at most " + std::to_string(longest) +
                 " characters, without control characters");
    }
    return text;
}

DeviceSetup Device(std::string_view source, const toml::table &table, size_t index)
{
    std::string presetName = "full";
    if (const toml::node *preset = table.get("preset")) {
        presetName = Text(source, "preset", *preset, 32);
    }
    char serial[16];
    std::snprintf(serial, sizeof(serial), "VX%06zu", index + 1);
    std::optional<DeviceDraft> draft = Preset(presetName, serial);
    if (!draft) {
        Fail(source, *table.get("preset"), "unknown preset \"" + presetName + "\"; the presets are full and compact");
    }
    DeviceSetup setup;
    static const std::map<std::string, std::string> identityKeys = {
        {"name", "NAME:"}, {"type", "TYPE:"}, {"model", "MOD:"}};
    for (const auto &[key, value] : table) {
        std::string name(key.str());
        if (name == "preset") {
            continue;
        }
        if (name == "serial") {
            std::string error;
            std::string text = value.is_string() ? *value.value<std::string>() : std::string();
            if (!value.is_string() || !ValidSerial(text, error)) {
                Fail(source, value, value.is_string() ? error : "serial must be a string");
            }
            draft->Set("SN:", text);
        } else if (auto identity = identityKeys.find(name); identity != identityKeys.end()) {
            draft->Set(identity->second, Text(source, name, value, 32));
        } else if (name == "id") {
            draft->Set("ID:", std::to_string(Unsigned(source, name, value)));
        } else if (name == "device_version") {
            draft->Set("DVER:", std::to_string(Unsigned(source, name, value)));
        } else if (name == "interface_version") {
            draft->numbers.interfaceVersion = Unsigned(source, name, value);
        } else if (name == "pcie_load") {
            draft->numbers.pcieLoad = Unsigned(source, name, value);
        } else if (name == "input_latency") {
            draft->numbers.inputLatency = Unsigned(source, name, value);
        } else if (name == "output_latency") {
            draft->numbers.outputLatency = Unsigned(source, name, value);
        } else if (name == "manual_clock") {
            if (!value.is_boolean()) {
                Fail(source, value, "manual_clock must be true or false");
            }
            draft->numbers.manualClock = *value.value<bool>();
        } else if (name == "channels") {
            const toml::array *entries = value.as_array();
            if (entries == nullptr) {
                Fail(source, value, "channels must be an array of { rate = ..., count = ... }");
            }
            draft->channels.clear();
            for (const toml::node &entry : *entries) {
                const toml::table *pair = entry.as_table();
                const toml::node *rate = pair != nullptr ? pair->get("rate") : nullptr;
                const toml::node *count = pair != nullptr ? pair->get("count") : nullptr;
                if (rate == nullptr || count == nullptr || pair->size() != 2) {
                    Fail(source, entry, "each channels entry is { rate = ..., count = ... }");
                }
                std::optional<std::string> rateKey = RateKey(*rate);
                if (!rateKey) {
                    Fail(source, *rate,
                         "rate must be 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, "
                         "\"DSD64\" or \"DSD128\"");
                }
                uint32_t channels = Unsigned(source, "count", *count);
                if (channels > 256) {
                    Fail(source, *count, "count must be at most 256");
                }
                draft->channels.emplace_back(*rateKey, std::to_string(channels));
            }
        } else if (name == "refused_requests") {
            const toml::array *codes = value.as_array();
            if (codes == nullptr) {
                Fail(source, value, "refused_requests must be an array of control codes");
            }
            for (const toml::node &code : *codes) {
                setup.refusedRequests.push_back(Unsigned(source, "a refused request", code));
            }
        } else {
            Fail(source, value, "unknown key \"" + name + "\" in a device");
        }
    }
    setup.hardware = draft->Build();
    return setup;
}

} // namespace

MachineDescription ParseMachineDescription(std::string_view text, std::string_view source)
{
    MachineDescription machine;
    try {
        toml::table document = toml::parse(text, source);
        if (const toml::node *devices = document.get("device")) {
            const toml::array *entries = devices->as_array();
            if (entries == nullptr || !entries->is_array_of_tables()) {
                Fail(source, *devices, "device must be written as [[device]] tables");
            }
            for (const auto &[key, value] : document) {
                if (key.str() != "device") {
                    Fail(source, value, "unknown key \"" + std::string(key.str()) + "\" beside [[device]] tables");
                }
            }
            for (const toml::node &entry : *entries) {
                machine.devices.push_back(Device(source, *entry.as_table(), machine.devices.size()));
            }
        } else if (!document.empty()) {
            machine.devices.push_back(Device(source, document, 0));
        }
    } catch (const toml::parse_error &error) {
        std::ostringstream message;
        message << source << ':' << error.source().begin.line << ':' << error.source().begin.column << ": "
                << error.description();
        machine.error = message.str();
        machine.devices.clear();
    } catch (const DescriptionError &error) {
        machine.error = error.text;
        machine.devices.clear();
    }
    return machine;
}

bool ValidSerial(std::string_view serial, std::string &error)
{
    auto allowed = [](char c) { return c > 0x20 && c < 0x7F && c != '\\'; };
    if (serial.empty() || serial.size() > kMaxSerialLength || !std::all_of(serial.begin(), serial.end(), allowed)) {
        std::string shown;
        for (char c : serial.substr(0, 40)) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", static_cast<unsigned char>(c));
            shown += allowed(c) ? std::string(1, c) : std::string(escaped);
        }
        error = "the serial \"" + shown + (serial.size() > 40 ? "...\"" : "\"") + " (" + std::to_string(serial.size()) +
                " characters) is no serial: a serial is 1 to " + std::to_string(kMaxSerialLength) +
                " printable ASCII characters, without spaces or backslashes";
        return false;
    }
    return true;
}

bool PresetDevice(std::string_view preset, std::string_view serial, hardware::DeviceDescription &device,
                  std::string &error)
{
    if (!ValidSerial(serial, error)) {
        return false;
    }
    std::optional<DeviceDraft> draft = Preset(preset, serial);
    if (!draft) {
        error = "unknown preset \"" + std::string(preset) + "\"; the presets are full and compact";
        return false;
    }
    device = draft->Build();
    return true;
}

} // namespace devhost
