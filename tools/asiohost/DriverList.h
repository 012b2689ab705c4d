// The ASIO drivers installed on the machine, as every host finds them: one key per driver under
// HKEY_LOCAL_MACHINE\Software\ASIO, holding the driver's class id and a description.
#pragma once

#include <guiddef.h>

#include <optional>
#include <string>
#include <vector>

namespace asiohost {

struct InstalledDriver {
    std::string name; // the key's name, which hosts show
    std::string description;
    std::string clsidText;     // as registered
    std::optional<GUID> clsid; // none when the registered text is not a class id
};

// In the registry's order. False with `error` when the list itself cannot be read (no system,
// or no driver was ever installed).
bool ListInstalledDrivers(std::vector<InstalledDriver> &drivers, std::string &error);

} // namespace asiohost
