// Where a machine's state lives: one root folder (VEXLO_MACHINE_ROOT, by default
// $XDG_DATA_HOME/vexlo/machine or ~/.local/share/vexlo/machine) holding the registry and the
// device host's private folder with its sockets, lock and log.
#pragma once

#include <filesystem>

namespace devhost {

// The home folder is HOME when that names an absolute folder, else the user's home folder in
// the password database. Empty when no root is set and the user has no home folder.
std::filesystem::path MachineRoot();

// What to tell a person whose machine root came out empty.
inline constexpr char kNoMachineRoot[] =
    "no machine root is set and this user has no home folder to keep one in; name one with --root or "
    "VEXLO_MACHINE_ROOT";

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
