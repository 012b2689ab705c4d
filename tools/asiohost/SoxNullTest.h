// The loopback's second witness: a tone that sox makes itself is played on every output and
// recorded from the first input; the recording, aligned by the device's delay, must cancel
// against sox's own file in sox's own mixer.
#pragma once

#include "Commands.h"

#include <string>

namespace asiohost {

// `delayFrames` is how much later a played frame comes back (the pattern check measures it).
// The exit code; what sox found is printed.
int SoxNullTest(const Options &options, uint64_t delayFrames);

} // namespace asiohost
