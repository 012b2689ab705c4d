// Push buttons (the default one drawn with the highlight border), check boxes and group boxes.
// A push button is clicked by the mouse (pressed and released over it) or by Space while it
// has the focus, and tells its parent with BN_CLICKED.
#include "ControlState.h"
#include "SystemClasses.h"
#include "Text.h"

#include "../dialogs/Dialogs.h"
#include "../x11/Painter.h"

namespace user32::controls {
namespace {

namespace theme = x11::theme;

struct ButtonState {
    bool tracking = false; // the mouse went down on it and holds the capture
    bool pressed = false;  // drawn pushed in
    bool spaceDown = false;
    UINT check = BST_UNCHECKED;
};

ControlStates<ButtonState> states;

DWORD TypeOf(HWND window)
{
    return static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)) & BS_TYPEMASK;
}

bool IsCheckBox(DWORD type)
{
    return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE ||
           type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
}

void Click(HWND window)
{
    DWORD type = TypeOf(window);
    ButtonState &state = states.Of(window);
    if (type == BS_AUTOCHECKBOX) {
        state.check = state.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        InvalidateRect(window, nullptr, FALSE);
    } else if (type == BS_AUTORADIOBUTTON) {
        state.check = BST_CHECKED;
        InvalidateRect(window, nullptr, FALSE);
    }
    NotifyParent(window, BN_CLICKED);
}

void PaintGroupBox(HWND window, x11::Painter &painter, const x11::Font &font, bool enabled)
{
    int w = painter.Width(), h = painter.Height();
    painter.Fill({0, 0, w, h}, theme::kFace);
    int line = font.Height() / 2;
    painter.Frame({0, line, w, h}, theme::kGroupLine);
    std::u16string text = WithoutMnemonic(TextOf(window));
    if (!text.empty()) {
        int textWidth = font.TextWidth(text);
        painter.Fill({6, 0, std::min(w - 2, 6 + textWidth + 4), font.Height()}, theme::kFace);
        painter.Text(font, text, 8, 0, enabled ? theme::kText : theme::kDisabledText, {0, 0, w, h});
    }
}

void PaintCheckBox(HWND window, x11::Painter &painter, const x11::Font &font, bool enabled, bool focused)
{
    int w = painter.Width(), h = painter.Height();
    painter.Fill({0, 0, w, h}, theme::kFace);
    const ButtonState &state = states.Of(window);
    int box = 13, top = (h - box) / 2;
    painter.Fill({0, top, box, top + box}, enabled ? theme::kWindow : theme::kFace);
    painter.Frame({0, top, box, top + box}, enabled ? 0x333333 : theme::kDisabledBorder);
    if (state.check == BST_CHECKED) {
        x11::Color mark = enabled ? theme::kText : theme::kDisabledText;
        painter.Line(3, top + 6, 5, top + 9, mark, 2);
        painter.Line(5, top + 9, 10, top + 3, mark, 2);
    }
    std::u16string text = WithoutMnemonic(TextOf(window));
    int x = box + 5, y = (h - font.Height()) / 2;
    painter.Text(font, text, x, y, enabled ? theme::kText : theme::kDisabledText, {0, 0, w, h});
    if (focused && !text.empty()) {
        painter.DottedFrame({x - 1, y - 1, std::min(w, x + font.TextWidth(text) + 1), y + font.Height() + 1},
                            theme::kText);
    }
}

void PaintPushButton(HWND window, x11::Painter &painter, const x11::Font &font, bool enabled, bool focused)
{
    int w = painter.Width(), h = painter.Height();
    const ButtonState &state = states.Of(window);
    RECT all{0, 0, w, h};
    painter.Fill(all, theme::kFace);
    x11::Color face = theme::kButtonFace, border = theme::kButtonBorder;
    bool isDefault = enabled && dialogs::LooksDefault(window);
    if (!enabled) {
        face = theme::kDisabledFace;
        border = theme::kDisabledBorder;
    } else if (state.pressed) {
        face = theme::kButtonPressedFace;
        border = theme::kButtonPressedBorder;
    } else if (isDefault) {
        border = theme::kHighlight;
    }
    painter.Fill(all, face);
    painter.Frame(all, border);
    if (isDefault && !state.pressed) {
        painter.Frame({1, 1, w - 1, h - 1}, theme::kHighlight);
    }
    std::u16string text = WithoutMnemonic(TextOf(window));
    int textWidth = font.TextWidth(text);
    painter.Text(font, text, (w - textWidth) / 2, (h - font.Height()) / 2,
                 enabled ? theme::kText : theme::kDisabledText, {2, 2, w - 2, h - 2});
    if (focused) {
        painter.DottedFrame({3, 3, w - 3, h - 3}, theme::kText);
    }
}

void Paint(HWND window)
{
    x11::Painter painter(window);
    auto font = x11::FontOf(window);
    if (!painter.Valid() || !font) {
        return;
    }
    bool enabled = IsWindowEnabled(window) != FALSE;
    bool focused = GetFocus() == window;
    DWORD type = TypeOf(window);
    if (type == BS_GROUPBOX) {
        PaintGroupBox(window, painter, *font, enabled);
    } else if (IsCheckBox(type)) {
        PaintCheckBox(window, painter, *font, enabled, focused);
    } else {
        PaintPushButton(window, painter, *font, enabled, focused);
    }
    painter.Flush();
}

bool Inside(HWND window, LPARAM lParam)
{
    RECT client;
    GetClientRect(window, &client);
    int x = static_cast<short>(LOWORD(lParam)), y = static_cast<short>(HIWORD(lParam));
    return x >= 0 && y >= 0 && x < client.right && y < client.bottom;
}

void TakeFocus(HWND window)
{
    HWND parent = GetParent(window);
    if (parent != nullptr && GetWindowLongPtrW(parent, DWLP_DLGPROC) != 0) {
        dialogs::SetDialogFocus(parent, window);
    } else {
        SetFocus(window);
    }
}

} // namespace

LRESULT CALLBACK ButtonProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    DWORD type = TypeOf(window);
    switch (message) {
    case WM_PAINT: Paint(window); return 0;
    case WM_GETDLGCODE:
        if (type == BS_GROUPBOX) {
            return DLGC_STATIC;
        }
        if (IsCheckBox(type)) {
            return DLGC_BUTTON | ((type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON) ? DLGC_RADIOBUTTON : 0);
        }
        return DLGC_BUTTON | (dialogs::LooksDefault(window) ? DLGC_DEFPUSHBUTTON : DLGC_UNDEFPUSHBUTTON);
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        if (type != BS_GROUPBOX) {
            TakeFocus(window);
            SetCapture(window);
            ButtonState &state = states.Of(window);
            state.tracking = state.pressed = true;
            InvalidateRect(window, nullptr, FALSE);
        }
        return 0;
    case WM_MOUSEMOVE: {
        ButtonState &state = states.Of(window);
        if (state.tracking && state.pressed != Inside(window, lParam)) {
            state.pressed = !state.pressed;
            InvalidateRect(window, nullptr, FALSE);
        }
        return 0;
    }
    case WM_LBUTTONUP: {
        ButtonState &state = states.Of(window);
        if (state.tracking) {
            state.tracking = false;
            ReleaseCapture();
            bool click = state.pressed && Inside(window, lParam);
            state.pressed = false;
            InvalidateRect(window, nullptr, FALSE);
            if (click) {
                Click(window);
            }
        }
        return 0;
    }
    case WM_KEYDOWN:
        if (wParam == VK_SPACE && type != BS_GROUPBOX) {
            ButtonState &state = states.Of(window);
            state.spaceDown = state.pressed = true;
            InvalidateRect(window, nullptr, FALSE);
            return 0;
        }
        break;
    case WM_KEYUP:
        if (wParam == VK_SPACE) {
            ButtonState &state = states.Of(window);
            if (state.spaceDown) {
                state.spaceDown = state.pressed = false;
                InvalidateRect(window, nullptr, FALSE);
                Click(window);
            }
            return 0;
        }
        break;
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
        if (message == WM_KILLFOCUS) {
            ButtonState &state = states.Of(window);
            state.spaceDown = state.pressed = false;
        }
        InvalidateRect(window, nullptr, FALSE);
        HWND parent = GetParent(window);
        if (parent != nullptr) {
            if (HWND defaultButton = GetDlgItem(parent, LOWORD(SendMessageW(parent, DM_GETDEFID, 0, 0)))) {
                InvalidateRect(defaultButton, nullptr, FALSE);
            }
        }
        return 0;
    }
    case WM_ENABLE: InvalidateRect(window, nullptr, FALSE); return 0;
    case BM_CLICK: Click(window); return 0;
    case BM_GETCHECK: return states.Of(window).check;
    case BM_SETCHECK:
        states.Of(window).check = static_cast<UINT>(wParam);
        InvalidateRect(window, nullptr, FALSE);
        return 0;
    case BM_GETSTATE:
        return states.Of(window).check | (states.Of(window).pressed ? BST_PUSHED : 0) |
               (GetFocus() == window ? BST_FOCUS : 0);
    case BM_SETSTYLE:
        SetWindowLongW(
            window, GWL_STYLE,
            static_cast<LONG>((static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)) & ~static_cast<DWORD>(0xFFFF)) |
                              (wParam & 0xFFFF)));
        if (lParam) {
            InvalidateRect(window, nullptr, FALSE);
        }
        return 0;
    case WM_NCDESTROY: states.Drop(window); break;
    default: break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace user32::controls
