// Drop-down list combo boxes: a face like a button's that shows the selected item, and a pop-up
// list (class "ComboLBox", a window of its own on the screen) with a scroll bar when the items
// do not fit. The template's height is the height with the list open; closed, the box is one
// line high. The mouse opens the list and chooses in it; Up, Down, Home, End, Page Up and Page
// Down choose while it is closed, F4 or Alt+Down open it, Enter takes the highlighted item and
// Escape closes it without a change. Every change of the selection the user makes is sent to
// the parent as CBN_SELCHANGE.
#include "ControlState.h"
#include "SystemClasses.h"
#include "Text.h"

#include "../dialogs/Dialogs.h"
#include "../frame/Input.h"
#include "../x11/Painter.h"

#include <algorithm>

namespace user32::controls {
namespace {

namespace theme = x11::theme;

struct Entry {
    std::u16string text;
    LPARAM data = 0;
};

struct ComboState {
    std::vector<Entry> items;
    int selected = -1;
    int dropHeight = 0;  // the template's height: box and open list together
    HWND list = nullptr; // the open list; null while closed
    int hot = -1;        // the highlighted item of the open list
    int top = 0;         // the first item the open list shows
    int visible = 0;     // how many items the open list shows
    bool draggingThumb = false;
    int thumbGrab = 0; // where on the thumb the pointer took it
};

ControlStates<ComboState> states;

int ItemHeight(const x11::Font &font)
{
    return font.Height() + 2;
}
int ClosedHeight(const x11::Font &font)
{
    return font.Height() + 8;
}

bool Scrolls(const ComboState &state)
{
    return static_cast<int>(state.items.size()) > state.visible;
}

void ClampTop(ComboState &state)
{
    state.top = std::max(0, std::min(state.top, static_cast<int>(state.items.size()) - state.visible));
}

void Select(HWND combo, ComboState &state, int index, bool notify)
{
    index = std::max(-1, std::min(index, static_cast<int>(state.items.size()) - 1));
    if (index == state.selected) {
        return;
    }
    state.selected = index;
    InvalidateRect(combo, nullptr, FALSE);
    if (notify) {
        NotifyParent(combo, CBN_SELCHANGE);
    }
}

void CloseList(HWND combo, ComboState &state, bool take)
{
    if (state.list == nullptr) {
        return;
    }
    HWND list = state.list;
    state.list = nullptr;
    state.draggingThumb = false;
    input::ReleaseKeyboard();
    ReleaseCapture();
    DestroyWindow(list);
    if (take && state.hot >= 0) {
        Select(combo, state, state.hot, true);
    }
    NotifyParent(combo, take ? CBN_SELENDOK : CBN_SELENDCANCEL);
    NotifyParent(combo, CBN_CLOSEUP);
    InvalidateRect(combo, nullptr, FALSE);
}

void OpenList(HWND combo, ComboState &state)
{
    if (state.list != nullptr || state.items.empty()) {
        return;
    }
    NotifyParent(combo, CBN_DROPDOWN);
    auto font = x11::FontOf(combo);
    RECT box;
    GetWindowRect(combo, &box);
    int room = std::max(ItemHeight(*font), state.dropHeight - (box.bottom - box.top) - 2);
    state.visible = std::max(1, std::min(static_cast<int>(state.items.size()), room / ItemHeight(*font)));
    int height = state.visible * ItemHeight(*font) + 2;
    int y = box.bottom;
    if (y + height > GetSystemMetrics(SM_CYSCREEN)) {
        y = box.top - height; // above the box when there is no room below
    }
    state.hot = state.selected;
    state.top = state.selected >= 0 ? state.selected - state.visible + 1 : 0;
    ClampTop(state);
    HWND owner = combo;
    while (GetWindowLongW(owner, GWL_STYLE) & WS_CHILD) {
        owner = GetParent(owner);
    }
    state.list = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, u"ComboLBox", u"", WS_POPUP, box.left, y,
                                 box.right - box.left, height, owner, nullptr, nullptr, nullptr);
    if (state.list == nullptr) {
        return;
    }
    SetWindowLongPtrW(state.list, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(combo));
    SendMessageW(state.list, WM_SETFONT, SendMessageW(combo, WM_GETFONT, 0, 0), FALSE);
    ShowWindow(state.list, SW_SHOWNA);
    SetCapture(state.list);
    input::GrabKeyboard(combo);
    InvalidateRect(combo, nullptr, FALSE);
}

void PaintBox(HWND combo)
{
    x11::Painter painter(combo);
    auto font = x11::FontOf(combo);
    if (!painter.Valid() || !font) {
        return;
    }
    const ComboState &state = states.Of(combo);
    int w = painter.Width(), h = painter.Height();
    bool enabled = IsWindowEnabled(combo) != FALSE;
    bool focused = GetFocus() == combo;
    RECT all{0, 0, w, h};
    painter.Fill(all, enabled ? (state.list ? theme::kButtonPressedFace : theme::kButtonFace) : theme::kDisabledFace);
    painter.Frame(all, enabled ? (focused || state.list ? theme::kHighlight : theme::kButtonBorder)
                               : theme::kDisabledBorder);
    int arrowArea = theme::kScrollBarWidth;
    RECT textArea{3, 3, w - arrowArea - 1, h - 3};
    if (state.selected >= 0) {
        const std::u16string &text = state.items[static_cast<size_t>(state.selected)].text;
        x11::Color color = enabled ? theme::kText : theme::kDisabledText;
        if (focused && !state.list) {
            painter.Fill(textArea, theme::kHighlight);
            color = theme::kHighlightText;
        }
        painter.Text(*font, text, textArea.left + 2, (h - font->Height()) / 2, color, textArea);
    } else if (focused && !state.list) {
        painter.DottedFrame(textArea, theme::kText);
    }
    // The chevron.
    int cx = w - arrowArea / 2 - 1, cy = h / 2;
    x11::Color arrow = enabled ? 0x404040 : theme::kDisabledText;
    painter.Line(cx - 4, cy - 2, cx, cy + 2, arrow);
    painter.Line(cx, cy + 2, cx + 4, cy - 2, arrow);
    painter.Flush();
}

// The open list's scroll bar, in its client coordinates.
struct ScrollBar {
    RECT up, down, track, thumb;
};

ScrollBar ScrollBarOf(const ComboState &state, int w, int h)
{
    int x = w - 1 - theme::kScrollBarWidth;
    ScrollBar bar;
    bar.up = {x, 1, w - 1, 1 + theme::kScrollBarWidth};
    bar.down = {x, h - 1 - theme::kScrollBarWidth, w - 1, h - 1};
    bar.track = {x, bar.up.bottom, w - 1, bar.down.top};
    int count = static_cast<int>(state.items.size());
    int trackHeight = bar.track.bottom - bar.track.top;
    int thumbHeight = std::max(10, trackHeight * state.visible / std::max(1, count));
    int range = std::max(1, count - state.visible);
    int thumbTop = bar.track.top + (trackHeight - thumbHeight) * state.top / range;
    bar.thumb = {x + 2, thumbTop, w - 3, thumbTop + thumbHeight};
    return bar;
}

bool Inside(const RECT &r, POINT p)
{
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

void PaintList(HWND list)
{
    HWND combo = reinterpret_cast<HWND>(GetWindowLongPtrW(list, GWLP_USERDATA));
    x11::Painter painter(list);
    auto font = x11::FontOf(list);
    if (!painter.Valid() || !font || combo == nullptr) {
        return;
    }
    const ComboState &state = states.Of(combo);
    int w = painter.Width(), h = painter.Height();
    painter.Fill({0, 0, w, h}, theme::kWindow);
    painter.Frame({0, 0, w, h}, theme::kListBorder);
    int itemRight = Scrolls(state) ? w - 1 - theme::kScrollBarWidth : w - 1;
    int itemHeight = ItemHeight(*font);
    for (int row = 0; row < state.visible; ++row) {
        int index = state.top + row;
        if (index >= static_cast<int>(state.items.size())) {
            break;
        }
        RECT r{1, 1 + row * itemHeight, itemRight, 1 + (row + 1) * itemHeight};
        bool hot = index == state.hot;
        if (hot) {
            painter.Fill(r, theme::kHighlight);
        }
        painter.Text(*font, state.items[static_cast<size_t>(index)].text, r.left + 3, r.top + 1,
                     hot ? theme::kHighlightText : theme::kText, r);
    }
    if (Scrolls(state)) {
        ScrollBar bar = ScrollBarOf(state, w, h);
        painter.Fill({bar.up.left, bar.up.top, bar.down.right, bar.down.bottom}, theme::kScrollTrack);
        painter.Fill(bar.thumb, theme::kScrollThumb);
        int cx = (bar.up.left + bar.up.right) / 2;
        int upY = (bar.up.top + bar.up.bottom) / 2, downY = (bar.down.top + bar.down.bottom) / 2;
        painter.Line(cx - 4, upY + 2, cx, upY - 2, theme::kScrollArrow);
        painter.Line(cx, upY - 2, cx + 4, upY + 2, theme::kScrollArrow);
        painter.Line(cx - 4, downY - 2, cx, downY + 2, theme::kScrollArrow);
        painter.Line(cx, downY + 2, cx + 4, downY - 2, theme::kScrollArrow);
    }
    painter.Flush();
}

void ScrollBy(HWND list, ComboState &state, int rows)
{
    state.top += rows;
    ClampTop(state);
    InvalidateRect(list, nullptr, FALSE);
}

// The pointer in the open list: highlight, choose, scroll; a press outside it closes it.
LRESULT ListMouse(HWND list, UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND combo = reinterpret_cast<HWND>(GetWindowLongPtrW(list, GWLP_USERDATA));
    if (combo == nullptr) {
        return 0;
    }
    ComboState &state = states.Of(combo);
    auto font = x11::FontOf(list);
    RECT client;
    GetClientRect(list, &client);
    POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
    bool inside = Inside(client, at);
    bool scrolls = Scrolls(state);
    ScrollBar bar = ScrollBarOf(state, client.right, client.bottom);
    bool onBar = scrolls && inside && at.x >= bar.track.left;
    int itemHeight = ItemHeight(*font);
    auto itemAt = [&](POINT p) { return state.top + (p.y - 1) / itemHeight; };
    switch (message) {
    case WM_MOUSEMOVE:
        if (state.draggingThumb) {
            int trackHeight = bar.track.bottom - bar.track.top - (bar.thumb.bottom - bar.thumb.top);
            int range = static_cast<int>(state.items.size()) - state.visible;
            if (trackHeight > 0) {
                state.top = (at.y - state.thumbGrab - bar.track.top) * range / trackHeight;
                ClampTop(state);
                InvalidateRect(list, nullptr, FALSE);
            }
        } else if (inside && !onBar) {
            int index = std::min(itemAt(at), static_cast<int>(state.items.size()) - 1);
            if (index != state.hot) {
                state.hot = index;
                InvalidateRect(list, nullptr, FALSE);
            }
        }
        return 0;
    case WM_LBUTTONDOWN:
        if (!inside) {
            CloseList(combo, state, false);
        } else if (onBar) {
            if (Inside(bar.up, at)) {
                ScrollBy(list, state, -1);
            } else if (Inside(bar.down, at)) {
                ScrollBy(list, state, 1);
            } else if (Inside(bar.thumb, at)) {
                state.draggingThumb = true;
                state.thumbGrab = at.y - bar.thumb.top;
            } else {
                ScrollBy(list, state, at.y < bar.thumb.top ? -state.visible : state.visible);
            }
        }
        return 0;
    case WM_LBUTTONUP:
        if (state.draggingThumb) {
            state.draggingThumb = false;
        } else if (inside && !onBar) {
            state.hot = std::min(itemAt(at), static_cast<int>(state.items.size()) - 1);
            CloseList(combo, state, true);
        }
        return 0;
    case WM_MOUSEWHEEL: ScrollBy(list, state, static_cast<short>(HIWORD(wParam)) > 0 ? -3 : 3); return 0;
    default: return 0;
    }
}

// A key on the box: choose without opening, or move the highlight in the open list.
bool Key(HWND combo, ComboState &state, WPARAM key, bool alt)
{
    int count = static_cast<int>(state.items.size());
    if (count == 0 && key != VK_ESCAPE) {
        return false;
    }
    if (key == VK_F4 || (alt && (key == VK_DOWN || key == VK_UP))) {
        if (state.list) {
            CloseList(combo, state, true);
        } else {
            OpenList(combo, state);
        }
        return true;
    }
    if (state.list) {
        int hot = state.hot;
        switch (key) {
        case VK_UP: hot = std::max(0, hot - 1); break;
        case VK_DOWN: hot = std::min(count - 1, hot + 1); break;
        case VK_HOME: hot = 0; break;
        case VK_END: hot = count - 1; break;
        case VK_PRIOR: hot = std::max(0, hot - state.visible); break;
        case VK_NEXT: hot = std::min(count - 1, hot + state.visible); break;
        case VK_RETURN: CloseList(combo, state, true); return true;
        case VK_ESCAPE: CloseList(combo, state, false); return true;
        default: return false;
        }
        state.hot = hot;
        if (hot < state.top) {
            state.top = hot;
        } else if (hot >= state.top + state.visible) {
            state.top = hot - state.visible + 1;
        }
        InvalidateRect(state.list, nullptr, FALSE);
        return true;
    }
    int selected = state.selected;
    switch (key) {
    case VK_UP:
    case VK_LEFT: selected = std::max(0, selected - 1); break;
    case VK_DOWN:
    case VK_RIGHT: selected = std::min(count - 1, selected + 1); break;
    case VK_HOME: selected = 0; break;
    case VK_END: selected = count - 1; break;
    case VK_PRIOR: selected = std::max(0, selected - 8); break;
    case VK_NEXT: selected = std::min(count - 1, selected + 8); break;
    default: return false;
    }
    Select(combo, state, selected, true);
    return true;
}

bool SameText(std::u16string_view a, std::u16string_view b)
{
    auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

LRESULT CopyText(const std::u16string &text, LPWSTR buffer, size_t room)
{
    if (buffer == nullptr || room == 0) {
        return 0;
    }
    size_t copied = std::min(text.size(), room - 1);
    std::char_traits<char16_t>::copy(buffer, text.data(), copied);
    buffer[copied] = u'\0';
    return static_cast<LRESULT>(copied);
}

} // namespace

LRESULT CALLBACK ComboBoxProcedure(HWND combo, UINT message, WPARAM wParam, LPARAM lParam)
{
    ComboState &state = states.Of(combo);
    int count = static_cast<int>(state.items.size());
    auto valid = [count](WPARAM index) {
        return static_cast<INT_PTR>(index) >= 0 && static_cast<INT_PTR>(index) < count;
    };
    switch (message) {
    case WM_CREATE: {
        const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lParam);
        state.dropHeight = create->cy;
        auto font = x11::FontOf(combo);
        SetWindowPos(combo, nullptr, 0, 0, create->cx, font ? ClosedHeight(*font) : 21,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_PAINT: PaintBox(combo); return 0;
    case WM_GETDLGCODE: {
        const auto *key = reinterpret_cast<const MSG *>(lParam);
        if (state.list && key != nullptr && key->message == WM_KEYDOWN &&
            (wParam == VK_RETURN || wParam == VK_ESCAPE)) {
            return DLGC_WANTMESSAGE | DLGC_WANTARROWS;
        }
        return DLGC_WANTARROWS | DLGC_WANTCHARS;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        if (GetFocus() != combo) {
            HWND parent = GetParent(combo);
            if (parent != nullptr && GetWindowLongPtrW(parent, DWLP_DLGPROC) != 0) {
                dialogs::SetDialogFocus(parent, combo);
            } else {
                SetFocus(combo);
            }
        }
        if (state.list) {
            CloseList(combo, state, false);
        } else {
            OpenList(combo, state);
        }
        return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        if (Key(combo, state, wParam, message == WM_SYSKEYDOWN)) {
            return 0;
        }
        break;
    case WM_CHAR:
        // A letter chooses the next item that starts with it.
        for (int step = 1; step <= count; ++step) {
            int index = (std::max(state.selected, 0) + step) % count;
            const std::u16string &text = state.items[static_cast<size_t>(index)].text;
            if (!text.empty() && SameText(text.substr(0, 1), std::u16string(1, static_cast<char16_t>(wParam)))) {
                Select(combo, state, index, true);
                break;
            }
        }
        return 0;
    case WM_SETFOCUS:
        InvalidateRect(combo, nullptr, FALSE);
        NotifyParent(combo, CBN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        CloseList(combo, state, false);
        InvalidateRect(combo, nullptr, FALSE);
        NotifyParent(combo, CBN_KILLFOCUS);
        return 0;
    case WM_ENABLE:
        if (!wParam) {
            CloseList(combo, state, false);
        }
        InvalidateRect(combo, nullptr, FALSE);
        return 0;
    case WM_GETTEXT:
        return state.selected >= 0 ? CopyText(state.items[static_cast<size_t>(state.selected)].text,
                                              reinterpret_cast<LPWSTR>(lParam), wParam)
                                   : CopyText(u"", reinterpret_cast<LPWSTR>(lParam), wParam);
    case WM_GETTEXTLENGTH:
        return state.selected >= 0 ? static_cast<LRESULT>(state.items[static_cast<size_t>(state.selected)].text.size())
                                   : 0;
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
        if (lParam == 0) {
            return CB_ERR;
        }
        Entry entry{reinterpret_cast<LPCWSTR>(lParam), 0};
        size_t at = state.items.size();
        if (message == CB_INSERTSTRING) {
            if (static_cast<INT_PTR>(wParam) >= 0) {
                if (static_cast<size_t>(wParam) > state.items.size()) {
                    return CB_ERR;
                }
                at = static_cast<size_t>(wParam);
            }
        } else if (GetWindowLongW(combo, GWL_STYLE) & CBS_SORT) {
            at = static_cast<size_t>(
                std::upper_bound(state.items.begin(), state.items.end(), entry,
                                 [](const Entry &a, const Entry &b) {
                                     auto fold = [](char16_t c) {
                                         return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
                                     };
                                     return std::lexicographical_compare(
                                         a.text.begin(), a.text.end(), b.text.begin(), b.text.end(),
                                         [&](char16_t x, char16_t y) { return fold(x) < fold(y); });
                                 }) -
                state.items.begin());
        }
        state.items.insert(state.items.begin() + static_cast<ptrdiff_t>(at), std::move(entry));
        if (state.selected >= static_cast<int>(at)) {
            ++state.selected;
        }
        InvalidateRect(combo, nullptr, FALSE);
        return static_cast<LRESULT>(at);
    }
    case CB_DELETESTRING:
        if (!valid(wParam)) {
            return CB_ERR;
        }
        state.items.erase(state.items.begin() + static_cast<ptrdiff_t>(wParam));
        if (state.selected == static_cast<int>(wParam)) {
            state.selected = -1;
        } else if (state.selected > static_cast<int>(wParam)) {
            --state.selected;
        }
        InvalidateRect(combo, nullptr, FALSE);
        return static_cast<LRESULT>(state.items.size());
    case CB_RESETCONTENT:
        CloseList(combo, state, false);
        state.items.clear();
        state.selected = -1;
        InvalidateRect(combo, nullptr, FALSE);
        return CB_OKAY;
    case CB_GETCOUNT: return count;
    case CB_SETCURSEL:
        if (!valid(wParam)) {
            Select(combo, state, -1, false);
            return CB_ERR;
        }
        Select(combo, state, static_cast<int>(wParam), false);
        return static_cast<LRESULT>(wParam);
    case CB_GETCURSEL: return state.selected;
    case CB_GETITEMDATA: return valid(wParam) ? state.items[static_cast<size_t>(wParam)].data : CB_ERR;
    case CB_SETITEMDATA:
        if (!valid(wParam)) {
            return CB_ERR;
        }
        state.items[static_cast<size_t>(wParam)].data = lParam;
        return CB_OKAY;
    case CB_GETLBTEXTLEN:
        return valid(wParam) ? static_cast<LRESULT>(state.items[static_cast<size_t>(wParam)].text.size()) : CB_ERR;
    case CB_GETLBTEXT: {
        if (!valid(wParam) || lParam == 0) {
            return CB_ERR;
        }
        const std::u16string &text = state.items[static_cast<size_t>(wParam)].text;
        std::char_traits<char16_t>::copy(reinterpret_cast<LPWSTR>(lParam), text.c_str(), text.size() + 1);
        return static_cast<LRESULT>(text.size());
    }
    case CB_FINDSTRINGEXACT: {
        if (lParam == 0) {
            return CB_ERR;
        }
        std::u16string_view wanted(reinterpret_cast<LPCWSTR>(lParam));
        int start = valid(wParam) ? static_cast<int>(wParam) : -1;
        for (int step = 1; step <= count; ++step) {
            int index = (start + step) % count;
            if (SameText(state.items[static_cast<size_t>(index)].text, wanted)) {
                return index;
            }
        }
        return CB_ERR;
    }
    case CB_SHOWDROPDOWN:
        if (wParam) {
            OpenList(combo, state);
        } else {
            CloseList(combo, state, false);
        }
        return TRUE;
    case CB_GETITEMHEIGHT: {
        auto font = x11::FontOf(combo);
        return font ? ItemHeight(*font) : CB_ERR;
    }
    case CB_GETDROPPEDSTATE: return state.list != nullptr;
    case CB_GETDROPPEDCONTROLRECT: {
        if (lParam == 0) {
            return CB_ERR;
        }
        auto *rect = reinterpret_cast<RECT *>(lParam);
        GetWindowRect(combo, rect);
        rect->bottom = rect->top + state.dropHeight;
        return CB_OKAY;
    }
    case WM_NCDESTROY:
        CloseList(combo, state, false);
        states.Drop(combo);
        break;
    default: break;
    }
    return DefWindowProcW(combo, message, wParam, lParam);
}

LRESULT CALLBACK ComboListProcedure(HWND list, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_PAINT: PaintList(list); return 0;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_MOUSEWHEEL: return ListMouse(list, message, wParam, lParam);
    case WM_MOUSEACTIVATE: return 3; // MA_NOACTIVATE: the keyboard stays with the box
    default: return DefWindowProcW(list, message, wParam, lParam);
    }
}

} // namespace user32::controls
