// The eventfd behind an event handle, for the functions that hand an event to the system to
// signal (RegNotifyChangeKeyValue). The handle table provides it.
#pragma once

#include <windef.h>

// The descriptor stays the handle's: valid while the handle is open, never to be closed by
// the caller. -1 when `event` is not an open event handle.
int EventDescriptorOf(HANDLE event);
