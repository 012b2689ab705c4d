#include <devhost/MachineRoot.h>

#include <cstdlib>

namespace devhost {

std::filesystem::path MachineRoot()
{
    if (const char *root = std::getenv("VEXLO_MACHINE_ROOT"); root != nullptr && *root != '\0') {
        return root;
    }
    // The registry in the root outlives a session, so the default is a data folder, not the
    // runtime folder that goes at logout.
    if (const char *data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0') {
        return std::filesystem::path(data) / "vexlo" / "machine";
    }
    const char *home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "/tmp") / ".local" / "share" / "vexlo" / "machine";
}

HostPaths::HostPaths(const std::filesystem::path &machineRoot)
    : root(machineRoot),
      folder(machineRoot / "devhost"),
      clientSocket(folder / "client.sock"),
      adminSocket(folder / "admin.sock"),
      lock(folder / "devhost.lock"),
      log(folder / "devhost.log")
{
}

} // namespace devhost
