// Where a machine's state lives: one root folder (VEXLO_MACHINE_ROOT, by default
// $XDG_DATA_HOME/vexlo/machine or ~/.local/share/vexlo/machine) holding the registry and the
// device host's private folder with its sockets, lock and log.
#pragma once

#include <filesystem>

namespace devhost {

std::filesystem::path MachineRoot();

struct HostPaths {
    explicit HostPaths(const std::filesystem::path &root);

    std::filesystem::path root;
    std::filesystem::path folder;         // root/devhost, mode 0700: only its user reaches the sockets
    std::filesystem::path clientSocket;   // device clients
    std::filesystem::path adminSocket;    // administration
    std::filesystem::path lock;           // held by the running host; names its process id
    std::filesystem::path log;            // what a host started in the background reports
};

} // namespace devhost
