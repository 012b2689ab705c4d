// The system's window classes: the dialog ("#32770"), the controls a template names ("Button",
// "Static", "Edit", "ComboBox" with its list "ComboLBox") and the pop-up menu ("#32768"), global
// to the process and registered once, before the first window is made.
#pragma once

#include <winuser.h>

namespace user32::controls {

void RegisterSystemClasses();

// The window procedures, defined beside each control.
LRESULT CALLBACK ButtonProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK StaticProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK EditProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK ComboBoxProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK ComboListProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK MenuProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Sends `code` to the control's parent as WM_COMMAND, with the control's id and handle.
void NotifyParent(HWND control, WORD code);

} // namespace user32::controls
