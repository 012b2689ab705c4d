// Machine descriptions: which simulated interfaces are plugged in, written by people in TOML.
//
//   [[device]]                 # one table per device, plugged in this order
//   preset = "full"            # "full" (256 channels) or "compact" (64); the base of the rest
//   serial = "VX000002"        # every key below is optional and replaces the preset's value
//   name = "Studio A"
//   type = "Thunderbolt PCIe"
//   model = "VX-256"
//   id = 4660
//   device_version = 3
//   interface_version = 2
//   pcie_load = 12             # microseconds per 16-frame period
//   input_latency = 21         # extra samples
//   output_latency = 23
//   channels = [ { rate = 48000, count = 128 }, { rate = "DSD64", count = 8 } ]
//   refused_requests = [ 0x22E032 ]   # control codes failed before they reach the driver
//
// A snippet for one device may also give these keys at the top level, without [[device]].
#pragma once

#include <hardware/DeviceDescription.h>

#include <string>
#include <string_view>
#include <vector>

namespace devhost {

// A device as the machine plugs it in: the simulated hardware, and the control codes that its
// device stack refuses before they reach the driver (to meet a device that does not answer).
struct DeviceSetup {
    hardware::DeviceDescription hardware;
    std::vector<uint32_t> refusedRequests;
};

struct MachineDescription {
    std::vector<DeviceSetup> devices;
    std::string error; // "source:line:column: what"; empty when the text parsed
};

// The machine a host plugs in without --machine: one interface with the full channel table.
extern const std::string_view kDefaultMachineDescription;

MachineDescription ParseMachineDescription(std::string_view text, std::string_view source);

// A serial names the device everywhere: in a line of its information text, in its identity
// field of 32 characters, in the registry keys of its settings (where a backslash would nest
// keys) and in what the plug-in reads as UTF-8. Machine descriptions and the plug command both
// take only serials this accepts; `error` says why another is refused.
inline constexpr size_t kMaxSerialLength = 32;
bool ValidSerial(std::string_view serial, std::string &error);

// The preset's device; none (and `error`) for a name that is no preset or a serial that is none.
bool PresetDevice(std::string_view preset, std::string_view serial, hardware::DeviceDescription &device,
                  std::string &error);

} // namespace devhost
