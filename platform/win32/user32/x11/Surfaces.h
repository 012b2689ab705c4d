// The X window behind each visible window: a top-level window of the display for a top-level
// window (undecorated: the frame is drawn here, as the system draws its non-client area), a
// subwindow of its parent's for a child. Everything here is under UserLock. Children's X
// windows carry their text as their name, so that a program outside can read a dialog.
#pragma once

#include "Connection.h"

#include <X11/Xft/Xft.h>
#include <windef.h>

#include <memory>
#include <string>

namespace user32::x11 {

class Font;

struct Surface {
    HWND handle = nullptr;
    ::Window xid = 0;
    XftDraw *draw = nullptr;
    bool topLevel = false;
    bool popup = false; // a pop-up list or menu: placed by us, never by the window manager
    bool mapped = false;
    bool active = false;        // a top-level window with the keyboard
    HWND focus = nullptr;       // a top-level window's control with the keyboard focus
    int hot = 0;                // the frame part under the pointer (HTCLOSE) for its highlight
    bool pressed = false;       // the close box held down
    const Font *font = nullptr; // WM_SETFONT's; the fonts are kept for the process
    bool moving = false;        // in the move loop: the window manager's reports of its place lag behind
};

// Under UserLock: the surface of `window`; null for a message-only window, a window made
// without a display, or one that is gone.
Surface *SurfaceOf(HWND window);
// Under UserLock: the window an X window stands for; null for none of ours.
HWND WindowOfX(::Window xid);

// Under UserLock: makes the X window for `window` (whose rectangle and styles are set), hidden.
void CreateSurface(HWND window);
void DestroySurface(HWND window);

// Under UserLock: puts the X window where the window's rectangle says (top-level: on the
// screen; child: in its parent's client area), and maps or unmaps it.
void PlaceSurface(HWND window);
void MapSurface(HWND window, bool visible);
// Under UserLock: the window's text as the X window's name (UTF-8).
void NameSurface(HWND window);
// Under UserLock: asks the window manager to keep the window above the others, or not.
void SetAbove(HWND window, bool above);
// Under UserLock: the icon the window manager shows for the window (ARGB pixels, rows from
// the top), or none.
void SetSurfaceIcon(HWND window, int width, int height, const uint32_t *pixels);
// Asks for a repaint of the window (and its frame, for a top-level window).
void PostPaint(HWND window);

// Under UserLock: the top-left of the window's client area in its X window (the frame's
// insets for a top-level window, 0, 0 for a child).
POINT ClientOrigin(HWND window);

} // namespace user32::x11
