// One administration request to the device host of a machine root: a JSON object out, a JSON
// object back (see the README's administration commands), and for some commands a descriptor.
#pragma once

#include <devhost/MachineRoot.h>
#include <devhost/UniqueFd.h>

#include <chrono>
#include <optional>
#include <string>

namespace devhost {

struct AdminReply {
    std::string text;
    UniqueFd descriptor; // what the reply carried, if anything
};

// The host's reply, or nothing and `error` when no host answered within `timeout`.
std::optional<AdminReply> AdminExchange(const HostPaths &paths, const std::string &request, std::string &error,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The same for the reply's text alone.
std::optional<std::string> AdminCall(const HostPaths &paths, const std::string &request, std::string &error,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace devhost
