// The machine root as the host claims it. The root and the host's folder in it are made where
// they are missing (mode 0700) and must be this user's alone: owned by the user, writable by no
// one else, and reached through folders that only the user or the system can change (a folder
// others may write, such as /tmp, must be sticky). Folders and the registry files that others
// could read are made private. The host's own files there are opened without following links.
#pragma once

#include <devhost/MachineRoot.h>
#include <devhost/UniqueFd.h>

#include <optional>
#include <string>

namespace devhost {

// The root's paths at its real location (links resolved), or nothing and `error` saying what is
// wrong with it and what to do.
std::optional<HostPaths> ClaimPrivateRoot(const std::filesystem::path &root, std::string &error);

// Opens a file in the host's folder, made with mode 0600 if missing (`flags` adds the access
// and O_APPEND and the like): never through a link, and only a plain file of this user's that
// has no other name. Empty with `error` otherwise.
UniqueFd OpenPrivateFile(const std::filesystem::path &path, int flags, std::string &error);

} // namespace devhost
