// The kernel's list of framework timers, as a debugger shows it: what each timer of a device
// is configured to do and whether it is queued now. For tools and tests.
#pragma once

#include <wdf.h>

#include <vector>

namespace kernel {

struct TimerState {
    ULONG period;         // milliseconds; 0 for a one-shot timer
    ULONG tolerableDelay; // milliseconds
    bool highResolution;
    bool queued;         // started, and neither stopped nor (one-shot) expired
    ULONG64 expirations; // callbacks run so far
};

// The timers whose parent is the device or lies under it, oldest first.
std::vector<TimerState> DeviceTimers(WDFDEVICE device);

} // namespace kernel
