// The one lock over the window manager's state (classes, windows, queues, timers, device
// notification registrations), as the system keeps one for its window manager. It is never
// held while a window procedure or other code of the program runs, nor while a thread waits.
#pragma once

#include <mutex>

namespace user32 {

std::mutex &UserLock();

using UserGuard = std::unique_lock<std::mutex>;

} // namespace user32
