// The dialog manager's keyboard (IsDialogMessageW): Tab and Shift+Tab over the controls with
// WS_TABSTOP, the arrow keys within a group, Enter for the default (or focused) push button,
// Escape for IDCANCEL; a control that asks for a key (WM_GETDLGCODE) gets it. And the helpers
// that find, read and write a dialog's controls.
#include "Dialogs.h"

#include "../WindowKind.h"
#include "../frame/Input.h"

#include <win32/LastError.h>

#include <algorithm>

namespace user32::dialogs {
namespace {

// The dialog's controls in tab order (the order they were made).
std::vector<HWND> Controls(HWND dialog)
{
    UserGuard hold(UserLock());
    std::shared_ptr<Window> window = WindowTable::Process().Find(dialog);
    return window ? window->children : std::vector<HWND>();
}

DWORD StyleOf(HWND window)
{
    return static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
}

bool Reachable(HWND control)
{
    DWORD style = StyleOf(control);
    return (style & WS_VISIBLE) != 0 && (style & WS_DISABLED) == 0;
}

void Press(HWND dialog, int id)
{
    HWND button = GetDlgItem(dialog, id);
    if (button != nullptr && !IsWindowEnabled(button)) {
        return;
    }
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

} // namespace
} // namespace user32::dialogs

namespace dialogs = user32::dialogs;

extern "C" HWND WINAPI GetNextDlgTabItem(HWND hDlg, HWND hCtl, BOOL bPrevious)
{
    std::vector<HWND> controls = dialogs::Controls(hDlg);
    if (controls.empty()) {
        return nullptr;
    }
    auto count = static_cast<ptrdiff_t>(controls.size());
    auto start = std::find(controls.begin(), controls.end(), hCtl);
    ptrdiff_t at = start == controls.end() ? (bPrevious ? 0 : -1) : start - controls.begin();
    for (ptrdiff_t step = 1; step <= count; ++step) {
        HWND candidate = controls[static_cast<size_t>(((at + (bPrevious ? -step : step)) % count + count) % count)];
        if ((dialogs::StyleOf(candidate) & WS_TABSTOP) && dialogs::Reachable(candidate)) {
            return candidate;
        }
    }
    return hCtl;
}

extern "C" HWND WINAPI GetNextDlgGroupItem(HWND hDlg, HWND hCtl, BOOL bPrevious)
{
    std::vector<HWND> controls = dialogs::Controls(hDlg);
    auto found = std::find(controls.begin(), controls.end(), hCtl);
    if (found == controls.end()) {
        return GetNextDlgTabItem(hDlg, nullptr, FALSE);
    }
    // The group: from the control with WS_GROUP at or before this one to the next WS_GROUP.
    auto first = found;
    while (first != controls.begin() && (dialogs::StyleOf(*first) & WS_GROUP) == 0) {
        --first;
    }
    auto last = found + 1;
    while (last != controls.end() && (dialogs::StyleOf(*last) & WS_GROUP) == 0) {
        ++last;
    }
    std::vector<HWND> group(first, last);
    auto count = static_cast<ptrdiff_t>(group.size());
    ptrdiff_t at = std::find(group.begin(), group.end(), hCtl) - group.begin();
    for (ptrdiff_t step = 1; step < count; ++step) {
        HWND candidate = group[static_cast<size_t>(((at + (bPrevious ? -step : step)) % count + count) % count)];
        if (dialogs::Reachable(candidate)) {
            return candidate;
        }
    }
    return hCtl;
}

extern "C" BOOL WINAPI IsDialogMessageW(HWND hDlg, LPMSG lpMsg)
{
    if (lpMsg == nullptr || hDlg == nullptr || (lpMsg->hwnd != hDlg && !IsChild(hDlg, lpMsg->hwnd))) {
        return FALSE;
    }
    user32::input::NoteKey(*lpMsg);
    HWND focus = lpMsg->hwnd;
    switch (lpMsg->message) {
    case WM_KEYDOWN: {
        LRESULT code = SendMessageW(focus, WM_GETDLGCODE, lpMsg->wParam, reinterpret_cast<LPARAM>(lpMsg));
        if (code & DLGC_WANTMESSAGE) {
            break;
        }
        switch (lpMsg->wParam) {
        case VK_TAB:
            if (code & DLGC_WANTTAB) {
                break;
            }
            if (HWND next = GetNextDlgTabItem(hDlg, focus == hDlg ? nullptr : focus, GetKeyState(VK_SHIFT) < 0)) {
                dialogs::SetDialogFocus(hDlg, next);
            }
            return TRUE;
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN:
            if (code & DLGC_WANTARROWS) {
                break;
            }
            if (HWND next = GetNextDlgGroupItem(hDlg, focus, lpMsg->wParam == VK_LEFT || lpMsg->wParam == VK_UP)) {
                dialogs::SetDialogFocus(hDlg, next);
            }
            return TRUE;
        case VK_RETURN:
            if (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) {
                dialogs::Press(hDlg, GetDlgCtrlID(focus));
            } else {
                dialogs::Press(hDlg, LOWORD(SendMessageW(hDlg, DM_GETDEFID, 0, 0)));
            }
            return TRUE;
        case VK_ESCAPE: dialogs::Press(hDlg, IDCANCEL); return TRUE;
        default: break;
        }
        break;
    }
    case WM_CHAR:
        // What the dialog manager took as a key gives no character to the control.
        if (lpMsg->wParam == u'\t' || lpMsg->wParam == u'\r' || lpMsg->wParam == 0x1B) {
            LRESULT code = SendMessageW(focus, WM_GETDLGCODE, lpMsg->wParam, reinterpret_cast<LPARAM>(lpMsg));
            if ((code & (DLGC_WANTMESSAGE | DLGC_WANTCHARS)) == 0 || lpMsg->wParam != u'\r') {
                if ((code & DLGC_WANTMESSAGE) == 0) {
                    return TRUE;
                }
            }
        }
        break;
    default: break;
    }
    TranslateMessage(lpMsg);
    DispatchMessageW(lpMsg);
    return TRUE;
}

extern "C" HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    for (HWND control : dialogs::Controls(hDlg)) {
        if (static_cast<WORD>(GetWindowLongPtrW(control, GWLP_ID)) == static_cast<WORD>(nIDDlgItem)) {
            return control;
        }
    }
    return win32::Fail(ERROR_CONTROL_ID_NOT_FOUND, HWND{nullptr});
}

extern "C" int WINAPI GetDlgCtrlID(HWND hWnd)
{
    return static_cast<int>(GetWindowLongPtrW(hWnd, GWLP_ID));
}

extern "C" BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString)
{
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    return control != nullptr && SetWindowTextW(control, lpString);
}

extern "C" UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax)
{
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    if (control == nullptr) {
        if (lpString != nullptr && cchMax > 0) {
            lpString[0] = u'\0';
        }
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(control, lpString, cchMax));
}

extern "C" LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    HWND control = GetDlgItem(hDlg, nIDDlgItem);
    return control != nullptr ? SendMessageW(control, Msg, wParam, lParam) : 0;
}

extern "C" BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect)
{
    if (lpRect == nullptr || !IsWindow(hDlg)) {
        return win32::Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    user32::x11::DialogBaseUnits units = dialogs::BaseUnitsOf(hDlg);
    auto scale = [](LONG value, int unit, int divisor) {
        int64_t product = int64_t{value} * unit;
        return static_cast<LONG>((product >= 0 ? product + divisor / 2 : product - divisor / 2) / divisor);
    };
    *lpRect = {scale(lpRect->left, units.cx, 4), scale(lpRect->top, units.cy, 8), scale(lpRect->right, units.cx, 4),
               scale(lpRect->bottom, units.cy, 8)};
    return TRUE;
}

extern "C" LONG WINAPI GetDialogBaseUnits(void)
{
    user32::x11::DialogBaseUnits units = dialogs::BaseUnitsOf(nullptr);
    return MAKELONG(units.cx, units.cy);
}
