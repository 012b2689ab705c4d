// Users as the password database knows them: home folders for the default machine root, names
// for messages.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace devhost {

// The user's home folder in the password database; empty when it names none (or no absolute one).
std::filesystem::path HomeOfUser(uid_t uid);

// "alice (uid 1000)", or "uid 1000" for a user the password database does not know.
std::string DescribeUser(uid_t uid);

} // namespace devhost
