#include "DriverState.h"

#include <array>

namespace {

// The value that stands for "no state": a step from here leads nowhere.
constexpr uint8_t kNoState = 255;

struct Transition {
    DriverState from;
    uint8_t to;
};

using Table = std::array<Transition, 5>;

constexpr uint8_t to(DriverState state)
{
    return static_cast<uint8_t>(state);
}

constexpr Table kForward{{
    {DriverState::Unloaded, to(DriverState::Loaded)},
    {DriverState::Loaded, to(DriverState::Initialized)},
    {DriverState::Initialized, to(DriverState::Prepared)},
    {DriverState::Prepared, to(DriverState::Running)},
    {DriverState::Running, kNoState},
}};

constexpr Table kBackward{{
    {DriverState::Unloaded, kNoState},
    {DriverState::Loaded, to(DriverState::Unloaded)},
    {DriverState::Initialized, to(DriverState::Loaded)},
    {DriverState::Prepared, to(DriverState::Initialized)},
    {DriverState::Running, to(DriverState::Prepared)},
}};

bool step(const Table &table, DriverState &state, DriverState target)
{
    for (const Transition &transition : table) {
        if (transition.from == state) {
            if (transition.to != to(target)) {
                return false;
            }
            state = target;
            return true;
        }
    }
    return false;
}

} // namespace

bool advanceTo(DriverState &state, DriverState target)
{
    return step(kForward, state, target);
}

bool returnTo(DriverState &state, DriverState target)
{
    return step(kBackward, state, target);
}
