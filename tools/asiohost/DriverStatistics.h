// A look at the driver beside the ASIO interface, for the status line: the missed interrupts
// the kernel driver counts for the device the plug-in streams from (the last used one, as the
// plug-in and the control panel agree on it). Hosts of other drivers simply show none.
#pragma once

#include <DeviceDiscovery.h>

#include <cstdint>
#include <optional>

namespace asiohost {

class DriverStatistics {
public:
    // Finds the device; shows nothing when there is none to ask.
    DriverStatistics();
    // No value when the driver has no stream to count for.
    std::optional<uint32_t> MissedInterrupts() const;

private:
    DeviceHandle device_;
};

} // namespace asiohost
