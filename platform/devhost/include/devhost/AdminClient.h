// One administration request to the device host of a machine root: a JSON object out, a JSON
// object back (see the README's administration commands).
#pragma once

#include <devhost/MachineRoot.h>

#include <chrono>
#include <optional>
#include <string>

namespace devhost {

// The host's reply text, or nothing and `error` when no host answered within `timeout`.
std::optional<std::string> AdminCall(const HostPaths &paths, const std::string &request, std::string &error,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace devhost
