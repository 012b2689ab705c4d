// Dialogs as the dialog manager keeps them: the template's font and its base units, the
// default button, the control that had the focus, and the end of a modal dialog.
#pragma once

#include "../x11/Fonts.h"

#include <win32/DialogTemplate.h>

#include <winuser.h>

#include <memory>
#include <span>

namespace user32::dialogs {

// Makes the dialog of `dialog` (owned by `owner`), its controls and WM_INITDIALOG; shown when
// the template says WS_VISIBLE. Null with the last error set.
HWND CreateFromTemplate(HINSTANCE instance, std::span<const std::byte> bytes, HWND owner, DLGPROC procedure,
                        LPARAM parameter);
// Runs a dialog modally over `owner` (disabled meanwhile) until EndDialog; its result, -1 when
// it could not be made.
INT_PTR RunModal(HINSTANCE instance, std::span<const std::byte> bytes, HWND owner, DLGPROC procedure, LPARAM parameter);

// The base units of the dialog `window` (the system's dialog font's for any other window).
x11::DialogBaseUnits BaseUnitsOf(HWND window);

// Moves the focus to `control` as the dialog manager does: an edit's text is selected, and the
// buttons show which one Enter presses.
void SetDialogFocus(HWND dialog, HWND control);
// Whether `button` is drawn as the dialog's default: the focused push button, else the
// default id's while the focus is on no push button.
bool LooksDefault(HWND button);

} // namespace user32::dialogs
