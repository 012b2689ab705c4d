// This process's connections to the device host of its machine root, the machine's kernel.
#pragma once

#include <devhost/Client.h>

#include <winbase.h>

#include <optional>
#include <string>

namespace win32 {

// A new connection whose handle resolutions the process's handle table answers; nothing, with
// the reason in `error`, when no host serves the machine root.
std::optional<devhost::Client> ConnectToHost(std::string &error);

// The error code of a call that the host did not serve, from what `client` says of it. Without
// a reason from the host the connection itself failed, which ends it.
DWORD ErrorOfUnservedCall(const devhost::Client &client);

} // namespace win32
