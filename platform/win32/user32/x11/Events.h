// The display's input as window messages: one thread reads the X connection and posts to the
// queue of the window each event is for, as the system's input thread does: pointer messages
// to the window under the pointer (or the capture), keys to the focus of the active window,
// paint requests, activation, the close request of the window manager, and moves it made.
#pragma once

#include "Connection.h"

namespace user32::x11 {

// Starts the thread once; it runs for the life of the process.
void StartEvents(const Connection &connection);

} // namespace user32::x11
