// Single-line edit controls: a border (WS_BORDER), left, centred or right-aligned text that
// scrolls sideways to keep the caret in view (ES_AUTOHSCROLL), a selection, the caret while it
// has the focus, and typing, deleting and moving the caret unless ES_READONLY.
#include "ControlState.h"
#include "SystemClasses.h"
#include "Text.h"

#include "../x11/Painter.h"

#include <algorithm>

namespace user32::controls {
namespace {

namespace theme = x11::theme;

constexpr int kMargin = 2; // between the border and the text

struct EditState {
    size_t anchor = 0; // the selection runs from anchor to caret
    size_t caret = 0;
    int scroll = 0; // pixels of the text left of the view
};

ControlStates<EditState> states;

DWORD StyleOf(HWND window)
{
    return static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
}

// The text's area in the client area.
RECT TextArea(HWND window, int width, int height)
{
    int border = (StyleOf(window) & WS_BORDER) ? 1 : 0;
    return {border + kMargin, border, width - border - kMargin, height - border};
}

// Where the text starts in the view, and the scroll that keeps the caret inside it.
int TextLeft(HWND window, const x11::Font &font, const std::u16string &text, const RECT &area, EditState &state)
{
    int width = font.TextWidth(text);
    int room = area.right - area.left;
    DWORD style = StyleOf(window);
    if (width <= room) {
        state.scroll = 0;
        if (style & ES_RIGHT) {
            return area.right - width;
        }
        if (style & ES_CENTER) {
            return area.left + (room - width) / 2;
        }
        return area.left;
    }
    int caretX = font.TextWidth(std::u16string_view(text).substr(0, state.caret));
    if (caretX - state.scroll > room) {
        state.scroll = caretX - room;
    } else if (caretX < state.scroll) {
        state.scroll = caretX;
    }
    state.scroll = std::max(0, std::min(state.scroll, width - room));
    return area.left - state.scroll;
}

void Paint(HWND window)
{
    x11::Painter painter(window);
    auto font = x11::FontOf(window);
    if (!painter.Valid() || !font) {
        return;
    }
    int w = painter.Width(), h = painter.Height();
    DWORD style = StyleOf(window);
    bool enabled = IsWindowEnabled(window) != FALSE;
    bool focused = GetFocus() == window;
    bool readOnly = (style & ES_READONLY) != 0;
    painter.Fill({0, 0, w, h}, readOnly || !enabled ? theme::kFace : theme::kWindow);
    if (style & WS_BORDER) {
        painter.Frame({0, 0, w, h}, focused && !readOnly ? theme::kHighlight : theme::kEditBorder);
    }
    EditState &state = states.Of(window);
    std::u16string text = TextOf(window);
    state.caret = std::min(state.caret, text.size());
    state.anchor = std::min(state.anchor, text.size());
    RECT area = TextArea(window, w, h);
    int left = TextLeft(window, *font, text, area, state);
    int y = (h - font->Height()) / 2;
    x11::Color color = enabled ? theme::kText : theme::kDisabledText;
    painter.Text(*font, text, left, y, color, area);
    size_t from = std::min(state.anchor, state.caret), to = std::max(state.anchor, state.caret);
    if (focused && from != to) {
        std::u16string_view view(text);
        int x0 = left + font->TextWidth(view.substr(0, from));
        int x1 = left + font->TextWidth(view.substr(0, to));
        RECT selection{std::max<LONG>(area.left, x0), y, std::min<LONG>(area.right, x1), y + font->Height()};
        painter.Fill(selection, theme::kHighlight);
        painter.Text(*font, view.substr(from, to - from), x0, y, theme::kHighlightText, selection);
    }
    if (focused) {
        int x = left + font->TextWidth(std::u16string_view(text).substr(0, state.caret));
        if (x >= area.left && x <= area.right) {
            painter.Fill({x, y, x + 1, y + font->Height()}, theme::kText);
        }
    }
    painter.Flush();
}

void Replace(HWND window, EditState &state, std::u16string_view with)
{
    std::u16string text = TextOf(window);
    size_t from = std::min({state.anchor, state.caret, text.size()});
    size_t to = std::min(std::max(state.anchor, state.caret), text.size());
    text.replace(from, to - from, with);
    size_t caret = from + with.size();
    SetWindowTextW(window, text.c_str());
    state.anchor = state.caret = caret;
    NotifyParent(window, EN_CHANGE);
}

size_t CaretAt(HWND window, int x)
{
    auto font = x11::FontOf(window);
    std::u16string text = TextOf(window);
    RECT client;
    GetClientRect(window, &client);
    EditState &state = states.Of(window);
    int left = TextLeft(window, *font, text, TextArea(window, client.right, client.bottom), state);
    size_t best = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        int at = left + font->TextWidth(std::u16string_view(text).substr(0, i));
        if (at <= x) {
            best = i;
        }
        int next = i < text.size() ? left + font->TextWidth(std::u16string_view(text).substr(0, i + 1)) : at;
        if (x < (at + next) / 2) {
            return i;
        }
    }
    return best;
}

} // namespace

LRESULT CALLBACK EditProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_PAINT: Paint(window); return 0;
    case WM_GETDLGCODE: return DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
    case WM_SETTEXT: {
        LRESULT result = DefWindowProcW(window, message, wParam, lParam);
        EditState &state = states.Of(window);
        state.anchor = state.caret = 0;
        state.scroll = 0;
        return result;
    }
    case EM_SETSEL: {
        EditState &state = states.Of(window);
        size_t length = static_cast<size_t>(GetWindowTextLengthW(window));
        auto clamp = [length](WPARAM value) {
            auto signedValue = static_cast<INT_PTR>(value);
            return signedValue < 0 ? length : std::min(static_cast<size_t>(value), length);
        };
        state.anchor = clamp(wParam);
        state.caret = clamp(static_cast<WPARAM>(lParam));
        if (static_cast<INT_PTR>(wParam) < 0) {
            state.anchor = state.caret; // -1 as the start removes the selection
        }
        InvalidateRect(window, nullptr, FALSE);
        return 0;
    }
    case EM_GETSEL: {
        const EditState &state = states.Of(window);
        auto from = static_cast<DWORD>(std::min(state.anchor, state.caret));
        auto to = static_cast<DWORD>(std::max(state.anchor, state.caret));
        if (wParam != 0) {
            *reinterpret_cast<DWORD *>(wParam) = from;
        }
        if (lParam != 0) {
            *reinterpret_cast<DWORD *>(lParam) = to;
        }
        return MAKELONG(from, to);
    }
    case EM_SETREADONLY: {
        DWORD style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
        SetWindowLongW(window, GWL_STYLE,
                       static_cast<LONG>(wParam ? (style | ES_READONLY) : (style & ~static_cast<DWORD>(ES_READONLY))));
        InvalidateRect(window, nullptr, FALSE);
        return TRUE;
    }
    case WM_LBUTTONDOWN: {
        if (GetFocus() != window) {
            SetFocus(window);
        }
        EditState &state = states.Of(window);
        state.anchor = state.caret = CaretAt(window, static_cast<short>(LOWORD(lParam)));
        InvalidateRect(window, nullptr, FALSE);
        return 0;
    }
    case WM_KEYDOWN: {
        EditState &state = states.Of(window);
        size_t length = static_cast<size_t>(GetWindowTextLengthW(window));
        bool extend = GetKeyState(VK_SHIFT) < 0;
        size_t caret = state.caret;
        switch (wParam) {
        case VK_LEFT: caret = caret > 0 ? caret - 1 : 0; break;
        case VK_RIGHT: caret = std::min(caret + 1, length); break;
        case VK_HOME: caret = 0; break;
        case VK_END: caret = length; break;
        case VK_DELETE:
            if ((StyleOf(window) & ES_READONLY) == 0) {
                if (state.anchor == state.caret && state.caret < length) {
                    state.caret += 1;
                }
                Replace(window, state, u"");
            }
            return 0;
        default: return 0;
        }
        state.caret = caret;
        if (!extend) {
            state.anchor = caret;
        }
        InvalidateRect(window, nullptr, FALSE);
        return 0;
    }
    case WM_CHAR: {
        if (StyleOf(window) & ES_READONLY) {
            return 0;
        }
        EditState &state = states.Of(window);
        if (wParam == VK_BACK) {
            if (state.anchor == state.caret && state.caret > 0) {
                state.anchor = state.caret - 1;
            }
            Replace(window, state, u"");
        } else if (wParam >= 0x20) {
            char16_t character = static_cast<char16_t>(wParam);
            Replace(window, state, std::u16string_view(&character, 1));
        }
        return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
        InvalidateRect(window, nullptr, FALSE);
        if (message != WM_ENABLE) {
            NotifyParent(window, message == WM_SETFOCUS ? EN_SETFOCUS : EN_KILLFOCUS);
        }
        return 0;
    case WM_NCDESTROY: states.Drop(window); break;
    default: break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace user32::controls
