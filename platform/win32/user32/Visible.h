// What the message system asks of the visible half (x11/, frame/, dialogs/, controls/, menus/):
// a screen for the windows that are not message-only, the frame and drawing of DefWindowProcW,
// and the message box on a display. Called without UserLock held unless said otherwise.
#pragma once

#include <winuser.h>

#include <optional>

namespace user32::visible {

// Before a window is made: false, with ERROR_DEVICE_NOT_CONNECTED, when it is to be seen at once
// (WS_VISIBLE, not message-only) and there is no display. Registers the system's control
// classes on first use.
bool CanCreate(DWORD style, HWND parent);
// The window is in the table, before WM_NCCREATE: it gets its place on the screen, if there is
// a display and it is not message-only.
void Attach(HWND window);
// After WM_CREATE: a window made with WS_VISIBLE is shown.
void Created(HWND window);
// After WM_SETTEXT changed the window's text: it is drawn again.
void TextChanged(HWND window);
// Under UserLock, as the window leaves the table: its place on the screen goes.
void Detach(HWND window);
// What DefWindowProcW does beyond text and closing: painting, the frame, the system menu,
// activation and focus. Null for a message it leaves alone.
std::optional<LRESULT> DefaultProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The message box as a window; null without a display.
std::optional<int> MessageBoxWindow(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

} // namespace user32::visible
