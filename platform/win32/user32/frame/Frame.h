// The non-client area as the system draws it for a window with a caption: a one-pixel border,
// the caption with the small icon, the title and the close box; and what the frame does with
// the pointer: moving the window by its caption (a modal loop, between WM_ENTERSIZEMOVE and
// WM_EXITSIZEMOVE), the close box, and the system menu from the icon or Alt+Space.
#pragma once

#include <winuser.h>

#include <optional>

namespace user32 {
struct Window;
}

namespace user32::frame {

struct Insets {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// The frame around the client area of a window of these styles; none for a child.
Insets InsetsFor(DWORD style, DWORD exStyle, bool child);
bool HasCaption(DWORD style);

// Parts of the frame of a window `width` pixels wide, in window coordinates.
RECT CaptionRect(int width);
RECT CloseBoxRect(int width);
RECT IconRect();

// Under UserLock: the HT code of a point in window coordinates.
int HitTest(const Window &window, POINT point);

// Draws the frame of a top-level window.
void PaintFrame(HWND window);

// DefWindowProcW's frame messages: WM_NCPAINT, WM_NCHITTEST, WM_NCLBUTTONDOWN, WM_NCACTIVATE,
// WM_SYSCOMMAND (SC_MOVE, SC_KEYMENU, SC_MOUSEMENU, SC_CLOSE), WM_SYSCHAR and WM_SYSKEYDOWN.
std::optional<LRESULT> FrameProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

} // namespace user32::frame
