#include <devhost/MachineRoot.h>

#include <devhost/Users.h>

#include <unistd.h>

#include <cstdlib>

namespace devhost {

namespace {

// An environment variable that names an absolute folder; a relative or empty one would make
// the root depend on the current folder.
const char *AbsoluteFolder(const char *variable)
{
    const char *value = std::getenv(variable);
    return value != nullptr && value[0] == '/' ? value : nullptr;
}

std::filesystem::path UserHome()
{
    if (const char *home = AbsoluteFolder("HOME")) {
        return home;
    }
    // Without HOME the system's record of the user says where the home folder is.
    return HomeOfUser(::getuid());
}

} // namespace

std::filesystem::path MachineRoot()
{
    if (const char *root = std::getenv("VEXLO_MACHINE_ROOT"); root != nullptr && *root != '\0') {
        return root;
    }
    // The registry in the root outlives a session, so the default is a data folder, not the
    // runtime folder that goes at logout.
    if (const char *data = AbsoluteFolder("XDG_DATA_HOME")) {
        return std::filesystem::path(data) / "vexlo" / "machine";
    }
    std::filesystem::path home = UserHome();
    if (home.empty()) {
        return {};
    }
    return home / ".local" / "share" / "vexlo" / "machine";
}

HostPaths::HostPaths(const std::filesystem::path &machineRoot)
    : root(machineRoot), folder(machineRoot / "devhost"), clientSocket(folder / "client.sock"),
      adminSocket(folder / "admin.sock"), lock(folder / "devhost.lock"), log(folder / "devhost.log")
{
}

} // namespace devhost
