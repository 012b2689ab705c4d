// Where a machine's state lives: one root folder (VEXLO_MACHINE_ROOT, by default
// $XDG_DATA_HOME/vexlo/machine or ~/.local/share/vexlo/machine) holding the registry and the
// device host's private folder with its sockets, lock and log.
#pragma once

#include <filesystem>

namespace devhost {

// The root this process uses, as above; a relative or empty XDG_DATA_HOME or HOME is passed
// over, and the home folder then comes from the password database. Empty when nothing names a
// root and the user has no home folder.
std::filesystem::path MachineRoot();

// What to tell a person whose machine root came out empty.
inline constexpr char kNoMachineRoot[] =
    "no machine root is set and this user has no home folder to keep one in; name one with --root or "
    "VEXLO_MACHINE_ROOT";

struct HostPaths {
    explicit HostPaths(const std::filesystem::path &root);

    std::filesystem::path root;
    std::filesystem::path folder;       // root/devhost, mode 0700: only its user reaches the sockets
    std::filesystem::path clientSocket; // device clients
    std::filesystem::path adminSocket;  // administration
    std::filesystem::path lock;         // held by the running host; names its process id
    std::filesystem::path log;          // what a host started in the background reports
};

} // namespace devhost
