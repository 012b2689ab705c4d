// Descriptors a client hands over as events, which kernel code and other clients' threads then
// signal: only an eventfd is taken, and it is signalled without ever waiting.
#pragma once

#include <devhost/UniqueFd.h>

namespace devhost {

// Whether `descriptor` is an eventfd; anything else a client passes is some file of its own.
bool IsEventfd(const UniqueFd &descriptor);

// Makes the client's eventfd non-blocking, so that a write to a counter at its limit (which
// leaves it signalled) fails at once instead of stalling the thread that sets the event; false
// when the flags cannot be changed. The flag belongs to the description the client shares: its
// own reads then do not block either, as with the events the Win32 layer makes.
bool SignalWithoutWaiting(const UniqueFd &descriptor);

} // namespace devhost
