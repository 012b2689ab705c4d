// Where a driver object is in the ASIO life cycle, and the only steps it may take: one forward
// (advanceTo) or one back (returnTo) at a time, each from a fixed table.
#pragma once

#include <cstdint>

enum class DriverState : uint8_t {
    Unloaded = 0,
    Loaded = 1,
    Initialized = 2,
    Prepared = 3,
    Running = 4,
};

// Moves `state` to `target` when the forward table leads there from `state`; false, and nothing
// changed, otherwise.
bool advanceTo(DriverState &state, DriverState target);
// The same with the backward table.
bool returnTo(DriverState &state, DriverState target);
