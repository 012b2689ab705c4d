// Menus as the system keeps them (items with ids, texts, checks, separators and sub-menus), the
// per-window system menu, and a pop-up menu on the screen with its own modal loop.
#pragma once

#include <winuser.h>

namespace user32::menus {

// Shows the window's system menu at `screen` (its top-left) and gives the chosen item's id, or 0
// when the user closed it without a choice.
UINT TrackSystemMenu(HWND window, POINT screen);
// Under UserLock: the window is going; its system menu goes with it.
void ForgetWindow(HWND window);

} // namespace user32::menus
