// Dialogs from templates: creation as the system does it (the template's font gives the base
// units that turn dialog units into pixels; the frame comes around the client size; DS_CENTER
// centres over the owner or the work area), the modal loop of DialogBoxIndirectParamW, and the
// dialog class's procedure DefDlgProcW.
#include "Dialogs.h"

#include "../WindowKind.h"
#include "../controls/SystemClasses.h"
#include "../x11/Surfaces.h"

#include <win32/LastError.h>

#include <map>

namespace user32::dialogs {
namespace {

struct Dialog {
    std::shared_ptr<const x11::Font> font;
    x11::DialogBaseUnits units;
    WORD defaultId = IDOK;
    HWND lastFocus = nullptr;
    bool ended = false;
    INT_PTR result = 0;
};

std::map<HWND, Dialog> &Dialogs()
{ // under UserLock
    static auto *const dialogs = new std::map<HWND, Dialog>;
    return *dialogs;
}

Dialog *DialogOf(HWND window)
{
    auto found = Dialogs().find(window);
    return found != Dialogs().end() ? &found->second : nullptr;
}

const char16_t *ClassName(const win32::NameOrOrdinal &name)
{
    if (!name.ordinal) {
        return name.name.c_str();
    }
    switch (*name.ordinal) {
    case win32::kButtonClassOrdinal: return u"Button";
    case win32::kEditClassOrdinal: return u"Edit";
    case win32::kStaticClassOrdinal: return u"Static";
    case win32::kListBoxClassOrdinal: return u"ListBox";
    case win32::kScrollBarClassOrdinal: return u"ScrollBar";
    case win32::kComboBoxClassOrdinal: return u"ComboBox";
    default: return nullptr;
    }
}

// MulDiv as the dialog manager rounds.
int Scale(int value, int units, int divisor)
{
    int64_t product = int64_t{value} * units;
    return static_cast<int>((product >= 0 ? product + divisor / 2 : product - divisor / 2) / divisor);
}

RECT WorkAreaRect()
{
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    return work;
}

// Where a dialog of `size` goes: its template place (relative to the owner's client area, or the
// screen), or centred; kept inside the work area either way.
POINT Placement(const win32::DialogTemplate &dialog, HWND owner, SIZE size, const x11::DialogBaseUnits &units)
{
    RECT work = WorkAreaRect();
    POINT at{Scale(dialog.x, units.cx, 4), Scale(dialog.y, units.cy, 8)};
    if (owner != nullptr) {
        ClientToScreen(owner, &at);
    }
    if (dialog.style & DS_CENTER) {
        RECT around = work;
        RECT ownerRect;
        if (owner != nullptr && IsWindowVisible(owner) && GetWindowRect(owner, &ownerRect)) {
            around = ownerRect;
        }
        at = {(around.left + around.right - size.cx) / 2, (around.top + around.bottom - size.cy) / 2};
    }
    if (work.right > work.left) {
        at.x = std::max(work.left, std::min(at.x, work.right - size.cx));
        at.y = std::max(work.top, std::min(at.y, work.bottom - size.cy));
    }
    return at;
}

HWND FirstTabStop(HWND dialog)
{
    return GetNextDlgTabItem(dialog, nullptr, FALSE);
}

} // namespace

x11::DialogBaseUnits BaseUnitsOf(HWND window)
{
    {
        UserGuard hold(UserLock());
        if (Dialog *dialog = DialogOf(window)) {
            return dialog->units;
        }
    }
    x11::Connection *connection = x11::Connection::Get();
    if (connection == nullptr) {
        return {6, 13}; // what the system's own dialog font gives, for callers without a screen
    }
    auto font = x11::Font::Open(*connection, {u"MS Shell Dlg", x11::PointsToPixels(8), 400, false});
    return x11::BaseUnitsOf(*font);
}

HWND CreateFromTemplate(HINSTANCE instance, std::span<const std::byte> bytes, HWND owner, DLGPROC procedure,
                        LPARAM parameter)
{
    controls::RegisterSystemClasses();
    x11::Connection *connection = x11::Connection::Get();
    if (connection == nullptr) {
        x11::Connection::ExplainMissing();
        return win32::Fail(ERROR_DEVICE_NOT_CONNECTED, HWND{nullptr});
    }
    std::optional<win32::DialogTemplate> dialog = win32::ParseDialogTemplate(bytes);
    if (!dialog) {
        return win32::Fail(ERROR_INVALID_DATA, HWND{nullptr});
    }
    x11::FontRequest request{u"MS Shell Dlg", x11::PointsToPixels(8), 400, false};
    if (dialog->font) {
        request = {dialog->font->typeface, x11::PointsToPixels(dialog->font->pointSize),
                   dialog->font->weight == 0 ? 400 : dialog->font->weight, dialog->font->italic};
    }
    std::shared_ptr<const x11::Font> font = x11::Font::Open(*connection, request);
    if (!font) {
        return win32::Fail(ERROR_INVALID_DATA, HWND{nullptr});
    }
    x11::DialogBaseUnits units = x11::BaseUnitsOf(*font);

    // A child owner stands for its top-level window.
    while (owner != nullptr && (GetWindowLongW(owner, GWL_STYLE) & WS_CHILD)) {
        owner = GetParent(owner);
    }
    DWORD style = dialog->style;
    DWORD exStyle = dialog->exStyle | ((style & DS_MODALFRAME) ? WS_EX_DLGMODALFRAME : 0) | WS_EX_CONTROLPARENT;
    const bool visible = (style & WS_VISIBLE) != 0;
    style &= ~static_cast<DWORD>(WS_VISIBLE);
    RECT frame{0, 0, Scale(dialog->cx, units.cx, 4), Scale(dialog->cy, units.cy, 8)};
    AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    SIZE size{frame.right - frame.left, frame.bottom - frame.top};
    POINT at = Placement(*dialog, owner, size, units);

    const char16_t *className = dialog->windowClass.Empty() ? u"#32770" : ClassName(dialog->windowClass);
    if (className == nullptr) {
        return win32::Fail(ERROR_CANNOT_FIND_WND_CLASS, HWND{nullptr});
    }
    HWND window = CreateWindowExW(exStyle, className, dialog->title.c_str(), style, at.x, at.y, size.cx, size.cy, owner,
                                  nullptr, instance, nullptr);
    if (window == nullptr) {
        return nullptr;
    }
    SetWindowLongPtrW(window, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(procedure));
    {
        UserGuard hold(UserLock());
        Dialogs()[window] = Dialog{font, units};
    }
    SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), FALSE);

    for (const win32::DialogItemTemplate &item : dialog->items) {
        const char16_t *controlClass = ClassName(item.windowClass);
        if (controlClass == nullptr) {
            DestroyWindow(window);
            return win32::Fail(ERROR_CANNOT_FIND_WND_CLASS, HWND{nullptr});
        }
        LPCWSTR title = item.title.ordinal ? MAKEINTRESOURCEW(*item.title.ordinal) : item.title.name.c_str();
        HWND control = CreateWindowExW(
            item.exStyle | WS_EX_NOPARENTNOTIFY, controlClass, title, item.style | WS_CHILD, Scale(item.x, units.cx, 4),
            Scale(item.y, units.cy, 8), Scale(item.cx, units.cx, 4), Scale(item.cy, units.cy, 8), window,
            reinterpret_cast<HMENU>(static_cast<uintptr_t>(item.id & 0xFFFF)), instance,
            item.creationData.empty() ? nullptr : const_cast<std::byte *>(item.creationData.data()));
        if (control == nullptr) {
            if (dialog->style & DS_NOFAILCREATE) {
                continue;
            }
            DWORD error = GetLastError();
            DestroyWindow(window);
            return win32::Fail(error, HWND{nullptr});
        }
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font.get()), FALSE);
        if ((item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON && item.windowClass.ordinal == win32::kButtonClassOrdinal) {
            UserGuard hold(UserLock());
            Dialogs()[window].defaultId = static_cast<WORD>(item.id);
        }
    }

    HWND first = FirstTabStop(window);
    if (SendMessageW(window, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), parameter) && IsWindow(window)) {
        HWND focus = GetNextDlgTabItem(window, nullptr, FALSE);
        if (focus != nullptr) {
            SetDialogFocus(window, focus);
        }
    }
    if (visible && IsWindow(window)) {
        ShowWindow(window, SW_SHOWNORMAL);
    }
    if ((dialog->style & DS_SETFOREGROUND) && IsWindow(window)) {
        SetForegroundWindow(window);
    }
    return IsWindow(window) ? window : nullptr;
}

INT_PTR RunModal(HINSTANCE instance, std::span<const std::byte> bytes, HWND owner, DLGPROC procedure, LPARAM parameter)
{
    while (owner != nullptr && (GetWindowLongW(owner, GWL_STYLE) & WS_CHILD)) {
        owner = GetParent(owner);
    }
    bool disabledOwner = owner != nullptr && IsWindowEnabled(owner);
    if (disabledOwner) {
        EnableWindow(owner, FALSE);
    }
    HWND window = CreateFromTemplate(instance, bytes, owner, procedure, parameter);
    if (window == nullptr) {
        DWORD error = GetLastError();
        if (disabledOwner) {
            EnableWindow(owner, TRUE);
        }
        return win32::Fail(error, INT_PTR{-1});
    }
    auto ended = [window] {
        UserGuard hold(UserLock());
        Dialog *dialog = DialogOf(window);
        return dialog == nullptr || dialog->ended;
    };
    if (!ended()) {
        ShowWindow(window, SW_SHOWNORMAL);
    }
    while (!ended()) {
        MSG message;
        BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got <= 0) {
            // WM_QUIT ends the dialog and goes on to the loop outside.
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        if (!IsDialogMessageW(window, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    INT_PTR result = 0;
    {
        UserGuard hold(UserLock());
        if (Dialog *dialog = DialogOf(window)) {
            result = dialog->result;
        }
    }
    // The owner comes back before the dialog goes, so that it is the one activated.
    if (disabledOwner) {
        EnableWindow(owner, TRUE);
    }
    DestroyWindow(window);
    return result;
}

void SetDialogFocus(HWND dialog, HWND control)
{
    if (SendMessageW(control, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) {
        SendMessageW(control, EM_SETSEL, 0, -1);
    }
    HWND old = GetFocus();
    SetFocus(control);
    // The buttons that show the default change with the focus.
    if (old != nullptr && IsChild(dialog, old)) {
        InvalidateRect(old, nullptr, FALSE);
    }
    if (HWND defaultButton = GetDlgItem(dialog, LOWORD(SendMessageW(dialog, DM_GETDEFID, 0, 0)))) {
        InvalidateRect(defaultButton, nullptr, FALSE);
    }
}

bool LooksDefault(HWND button)
{
    HWND dialog = GetParent(button);
    HWND focus = GetFocus();
    // Told by class and style: the button's own WM_GETDLGCODE asks here.
    auto isPushButton = [](HWND window) {
        WCHAR name[16];
        if (window == nullptr || GetClassNameW(window, name, 16) == 0 || std::u16string_view(name) != u"Button") {
            return false;
        }
        DWORD type = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)) & BS_TYPEMASK;
        return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
    };
    if (focus != nullptr && GetParent(focus) == dialog && isPushButton(focus)) {
        return focus == button;
    }
    return dialog != nullptr && GetDlgCtrlID(button) == LOWORD(SendMessageW(dialog, DM_GETDEFID, 0, 0));
}

} // namespace user32::dialogs

using user32::UserGuard;
using user32::UserLock;
namespace dialogs = user32::dialogs;

// A template behind a bare pointer: the reader stops at its end, so the bound only has to hold it.
static std::span<const std::byte> TemplateAt(LPCDLGTEMPLATEW given)
{
    constexpr size_t kLargestTemplate = size_t{1} << 20;
    return {reinterpret_cast<const std::byte *>(given), kLargestTemplate};
}

extern "C" HWND WINAPI CreateDialogIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW lpTemplate, HWND hWndParent,
                                                  DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    if (lpTemplate == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER, HWND{nullptr});
    }
    return dialogs::CreateFromTemplate(hInstance, TemplateAt(lpTemplate), hWndParent, lpDialogFunc, dwInitParam);
}

extern "C" INT_PTR WINAPI DialogBoxIndirectParamW(HINSTANCE hInstance, LPCDLGTEMPLATEW hDialogTemplate, HWND hWndParent,
                                                  DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    if (hDialogTemplate == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER, INT_PTR{-1});
    }
    return dialogs::RunModal(hInstance, TemplateAt(hDialogTemplate), hWndParent, lpDialogFunc, dwInitParam);
}

extern "C" BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult)
{
    {
        UserGuard hold(UserLock());
        dialogs::Dialog *dialog = dialogs::DialogOf(hDlg);
        if (dialog == nullptr) {
            return win32::Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
        }
        dialog->ended = true;
        dialog->result = nResult;
    }
    ShowWindow(hDlg, SW_HIDE);
    // Wakes the modal loop, which looks at the flag after each message.
    PostMessageW(hDlg, WM_NULL, 0, 0);
    return TRUE;
}

extern "C" LRESULT WINAPI DefDlgProcW(HWND hDlg, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    auto procedure = reinterpret_cast<DLGPROC>(GetWindowLongPtrW(hDlg, DWLP_DLGPROC));
    if (procedure != nullptr) {
        SetWindowLongPtrW(hDlg, DWLP_MSGRESULT, 0);
        INT_PTR handled = procedure(hDlg, Msg, wParam, lParam);
        if (handled) {
            switch (Msg) {
            case WM_INITDIALOG:
            case WM_CTLCOLOREDIT:
            case WM_CTLCOLORLISTBOX:
            case WM_CTLCOLORBTN:
            case WM_CTLCOLORDLG:
            case WM_CTLCOLORSTATIC: return handled;
            default: return GetWindowLongPtrW(hDlg, DWLP_MSGRESULT);
            }
        }
        if (!IsWindow(hDlg)) {
            return 0;
        }
    }
    switch (Msg) {
    case WM_INITDIALOG: return FALSE;
    case WM_CLOSE: {
        HWND cancel = GetDlgItem(hDlg, IDCANCEL);
        if (cancel == nullptr || IsWindowEnabled(cancel)) {
            PostMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
        }
        return 0;
    }
    case WM_ACTIVATE:
        if (LOWORD(wParam) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus != nullptr && IsChild(hDlg, focus)) {
                UserGuard hold(UserLock());
                if (dialogs::Dialog *dialog = dialogs::DialogOf(hDlg)) {
                    dialog->lastFocus = focus;
                }
            }
            return 0;
        }
        [[fallthrough]];
    case WM_SETFOCUS: {
        HWND restore = nullptr;
        {
            UserGuard hold(UserLock());
            if (dialogs::Dialog *dialog = dialogs::DialogOf(hDlg)) {
                restore = dialog->lastFocus;
            }
        }
        HWND focus = GetFocus();
        if (focus != nullptr && IsChild(hDlg, focus) && Msg == WM_ACTIVATE) {
            return 0;
        }
        if (restore == nullptr || !IsWindow(restore) || !IsChild(hDlg, restore)) {
            restore = GetNextDlgTabItem(hDlg, nullptr, FALSE);
        }
        if (restore != nullptr) {
            dialogs::SetDialogFocus(hDlg, restore);
        }
        return 0;
    }
    case DM_GETDEFID: {
        UserGuard hold(UserLock());
        dialogs::Dialog *dialog = dialogs::DialogOf(hDlg);
        return dialog != nullptr ? MAKELONG(dialog->defaultId, DC_HASDEFID) : 0;
    }
    case DM_SETDEFID: {
        WORD oldId = 0;
        {
            UserGuard hold(UserLock());
            if (dialogs::Dialog *dialog = dialogs::DialogOf(hDlg)) {
                oldId = dialog->defaultId;
                dialog->defaultId = static_cast<WORD>(wParam);
            }
        }
        if (HWND old = GetDlgItem(hDlg, oldId)) {
            InvalidateRect(old, nullptr, FALSE);
        }
        if (HWND now = GetDlgItem(hDlg, static_cast<int>(wParam))) {
            InvalidateRect(now, nullptr, FALSE);
        }
        return TRUE;
    }
    case WM_NEXTDLGCTL: {
        HWND next = lParam ? reinterpret_cast<HWND>(wParam) : GetNextDlgTabItem(hDlg, GetFocus(), wParam != 0);
        if (next != nullptr) {
            dialogs::SetDialogFocus(hDlg, next);
        }
        return 0;
    }
    case WM_NCDESTROY: {
        LRESULT result = DefWindowProcW(hDlg, Msg, wParam, lParam);
        UserGuard hold(UserLock());
        dialogs::Dialogs().erase(hDlg);
        return result;
    }
    default: return DefWindowProcW(hDlg, Msg, wParam, lParam);
    }
}
