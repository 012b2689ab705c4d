// The machine of the registry tests: one device host for the whole test program, in a machine
// root of its own. The process's system client binds to the root of its first call, so the
// root is named (VEXLO_MACHINE_ROOT) before any test runs; tests keep apart by key path.
#pragma once

#include "HostProcess.h"

#include <functional>
#include <string>

namespace win32::test {

// The root the host serves, for helper processes.
const std::string &MachineRootPath();

// Stops the host, runs `whileStopped` (which may change the machine root's files behind its
// back) and starts it again; false when the host did not stop or start.
bool RestartHost(const std::function<void()> &whileStopped);

} // namespace win32::test
