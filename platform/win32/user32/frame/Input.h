// Focus, capture, activation and the keyboard's state, as the visible half keeps them.
#pragma once

#include <winuser.h>

namespace user32::input {

// Under UserLock: the window that holds the capture (any thread's); null for none.
HWND Capture();
// Under UserLock: where the window's client area starts on the screen.
POINT ClientScreenOrigin(HWND window);
// Under UserLock: the top-level window above `window` (itself for a top-level one).
HWND TopLevelOf(HWND window);
// Under UserLock, from the display's input: the window manager gave `window` the keyboard, or
// took it; it moved the window to `position`.
void Activated(HWND window, bool active);
void Moved(HWND window, POINT position, int width, int height);
// Keys as the thread takes them from its queue: GetKeyState answers with the state the
// last of them left.
void NoteKey(const MSG &message);

// The next message of the thread for a modal loop of the system's (moving, a menu, the close
// box), with the keyboard's state kept; false at WM_QUIT, which is put back for the loop outside.
bool NextLoopMessage(MSG &message);

// Asks the window manager to activate the top-level window `window` (as showing it does).
void Activate(HWND window);

// While a menu or an open list is tracked the keyboard is theirs, whatever the window manager
// does with the focus meanwhile: keys go to `window`'s top-level window until the release.
void GrabKeyboard(HWND window);
void ReleaseKeyboard();

// A window of another process, found on the display: its handle carries the X window above the
// 32 bits of the process's own handles.
HWND ForeignWindow(unsigned long xid);
bool IsForeign(HWND window);
unsigned long ForeignXid(HWND window);

} // namespace user32::input
