// Menus: the objects behind HMENU, each window's system menu (a copy of the system's, made on
// first use, that the program may change), and pop-up menus shown in a window of class
// "#32768" with a modal loop of their own, as the system tracks them: the pointer highlights
// and chooses, a press outside closes, Up and Down move, Enter chooses and Escape closes.
#include "Menus.h"

#include "../WindowKind.h"
#include "../controls/SystemClasses.h"
#include "../frame/Input.h"
#include "../x11/Painter.h"

#include <win32/LastError.h>

#include <map>
#include <vector>

namespace user32::menus {
namespace {

struct Item {
    UINT flags = 0; // MF_SEPARATOR, MF_CHECKED, MF_GRAYED, MF_DISABLED, MF_POPUP
    UINT_PTR id = 0;
    std::u16string text;

    bool Selectable() const { return (flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED)) == 0; }
};

struct Menu {
    std::vector<Item> items;
};

struct Menus {
    std::map<HMENU, Menu> byHandle;
    std::map<HWND, HMENU> systemMenus;
    uintptr_t next = 0x10;
};

Menus &Table()
{
    static auto *const table = new Menus; // kept for the process, as the window table is
    return *table;
}

// Under UserLock.
Menu *MenuOf(HMENU handle)
{
    auto found = Table().byHandle.find(handle);
    return found != Table().byHandle.end() ? &found->second : win32::Fail(ERROR_INVALID_MENU_HANDLE, nullptr);
}

HMENU NewMenu()
{
    HMENU handle = reinterpret_cast<HMENU>((Table().next++ << 4) | 0x0001);
    Table().byHandle[handle];
    return handle;
}

// Under UserLock: the item named by `position` (an index with MF_BYPOSITION, else a command id).
Item *ItemOf(Menu &menu, UINT position, UINT flags)
{
    if (flags & MF_BYPOSITION) {
        return position < menu.items.size() ? &menu.items[position] : nullptr;
    }
    for (Item &item : menu.items) {
        if (!(item.flags & MF_SEPARATOR) && item.id == position) {
            return &item;
        }
    }
    return nullptr;
}

// What a pop-up menu window shows while it is tracked.
constexpr int kItemHeight = 22;
constexpr int kSeparatorHeight = 9;
constexpr int kCheckArea = 28;
constexpr int kTextRight = 24;

struct Tracking {
    std::vector<Item> items;
    int hot = -1;
    std::vector<RECT> rects; // in the menu window's client area
};

std::u16string Label(const std::u16string &text, std::u16string *shortcut)
{
    std::u16string label;
    size_t tab = text.find(u'\t');
    for (size_t i = 0; i < std::min(tab, text.size()); ++i) {
        if (text[i] == u'&' && i + 1 < text.size() && text[i + 1] != u'&') {
            continue; // the mnemonic's marker
        }
        label.push_back(text[i]);
    }
    if (shortcut != nullptr) {
        *shortcut = tab == std::u16string::npos ? std::u16string() : text.substr(tab + 1);
    }
    return label;
}

int NextSelectable(const Tracking &tracking, int from, int step)
{
    int count = static_cast<int>(tracking.items.size());
    for (int i = 1; i <= count; ++i) {
        int at = ((from + step * i) % count + count) % count;
        if (tracking.items[static_cast<size_t>(at)].Selectable()) {
            return at;
        }
    }
    return -1;
}

int ItemAt(const Tracking &tracking, POINT point)
{
    for (size_t i = 0; i < tracking.rects.size(); ++i) {
        const RECT &r = tracking.rects[i];
        if (point.x >= r.left && point.x < r.right && point.y >= r.top && point.y < r.bottom) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Shows `items` at `screen` for `owner` and tracks them; the chosen id, or 0.
UINT Track(std::vector<Item> items, HWND owner, POINT screen)
{
    x11::Connection *connection = x11::Connection::Get();
    if (connection == nullptr || items.empty()) {
        return 0;
    }
    controls::RegisterSystemClasses();
    auto font = x11::FontOf(owner);
    Tracking tracking;
    tracking.items = std::move(items);
    int width = 0, height = 2;
    for (const Item &item : tracking.items) {
        std::u16string shortcut;
        std::u16string label = Label(item.text, &shortcut);
        int itemWidth =
            kCheckArea + font->TextWidth(label) + kTextRight + (shortcut.empty() ? 0 : font->TextWidth(shortcut) + 24);
        width = std::max(width, itemWidth);
        int itemHeight = (item.flags & MF_SEPARATOR) ? kSeparatorHeight : kItemHeight;
        tracking.rects.push_back({1, height - 1, 0, height - 1 + itemHeight});
        height += itemHeight;
    }
    width = std::max(width + 2, 160);
    for (RECT &rect : tracking.rects) {
        rect.right = width - 1;
    }
    // On the screen, below and to the right of the point, else above or to the left of it.
    int x = screen.x, y = screen.y;
    if (x + width > connection->ScreenWidth()) {
        x = std::max(0, connection->ScreenWidth() - width);
    }
    if (y + height > connection->ScreenHeight()) {
        y = std::max(0, y - height);
    }
    tracking.hot = NextSelectable(tracking, -1, 1);
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, u"#32768", u"", WS_POPUP, x, y, width, height,
                                  owner, nullptr, nullptr, nullptr);
    if (window == nullptr) {
        return 0;
    }
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&tracking));
    ShowWindow(window, SW_SHOWNA);
    SetCapture(window);
    input::GrabKeyboard(owner);
    UINT chosen = 0;
    auto repaint = [&](int hot) {
        if (hot != tracking.hot) {
            tracking.hot = hot;
            InvalidateRect(window, nullptr, FALSE);
        }
    };
    for (bool done = false; !done;) {
        MSG message;
        if (!input::NextLoopMessage(message)) {
            break;
        }
        POINT client{static_cast<short>(LOWORD(message.lParam)), static_cast<short>(HIWORD(message.lParam))};
        bool inside = message.hwnd == window && client.x >= 0 && client.y >= 0 && client.x < width && client.y < height;
        switch (message.message) {
        case WM_MOUSEMOVE:
            if (message.hwnd == window && inside) {
                int at = ItemAt(tracking, client);
                repaint(at >= 0 && tracking.items[static_cast<size_t>(at)].Selectable() ? at : -1);
            }
            break;
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        case WM_NCLBUTTONDOWN: done = !inside; break;
        case WM_LBUTTONUP:
            if (inside) {
                int at = ItemAt(tracking, client);
                if (at >= 0 && tracking.items[static_cast<size_t>(at)].Selectable()) {
                    chosen = static_cast<UINT>(tracking.items[static_cast<size_t>(at)].id);
                    done = true;
                }
            }
            break;
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
            switch (message.wParam) {
            case VK_UP: repaint(NextSelectable(tracking, tracking.hot < 0 ? 0 : tracking.hot, -1)); break;
            case VK_DOWN: repaint(NextSelectable(tracking, tracking.hot, 1)); break;
            case VK_RETURN:
                if (tracking.hot >= 0) {
                    chosen = static_cast<UINT>(tracking.items[static_cast<size_t>(tracking.hot)].id);
                }
                done = true;
                break;
            case VK_ESCAPE:
            case VK_MENU: done = true; break;
            default: break;
            }
            break;
        case WM_KEYUP:
        case WM_SYSKEYUP:
        case WM_CHAR:
        case WM_SYSCHAR:
        case WM_NCMOUSEMOVE: break;
        default: DispatchMessageW(&message); break;
        }
    }
    input::ReleaseKeyboard();
    ReleaseCapture();
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
    return chosen;
}

void PaintMenu(HWND window)
{
    auto *tracking = reinterpret_cast<Tracking *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    x11::Painter painter(window);
    if (!painter.Valid() || tracking == nullptr) {
        return;
    }
    namespace theme = x11::theme;
    auto font = x11::FontOf(GetWindow(window, GW_OWNER));
    painter.Fill({0, 0, painter.Width(), painter.Height()}, theme::kMenuFace);
    painter.Frame({0, 0, painter.Width(), painter.Height()}, theme::kMenuBorder);
    for (size_t i = 0; i < tracking->items.size(); ++i) {
        const Item &item = tracking->items[i];
        const RECT &r = tracking->rects[i];
        if (item.flags & MF_SEPARATOR) {
            int y = (r.top + r.bottom) / 2;
            painter.Fill({r.left + kCheckArea, y, r.right - 2, y + 1}, theme::kMenuSeparator);
            continue;
        }
        if (static_cast<int>(i) == tracking->hot) {
            painter.Fill({r.left + 1, r.top, r.right - 1, r.bottom}, theme::kMenuHot);
        }
        x11::Color text = item.Selectable() ? theme::kText : theme::kDisabledText;
        if (item.flags & MF_CHECKED) {
            int cx = r.left + 12, cy = (r.top + r.bottom) / 2;
            painter.Line(cx - 4, cy, cx - 1, cy + 3, text, 1);
            painter.Line(cx - 1, cy + 3, cx + 5, cy - 3, text, 1);
        }
        std::u16string shortcut;
        std::u16string label = Label(item.text, &shortcut);
        int y = r.top + (kItemHeight - font->Height()) / 2;
        painter.Text(*font, label, r.left + kCheckArea, y, text, r);
        if (!shortcut.empty()) {
            painter.Text(*font, shortcut, r.right - kTextRight - font->TextWidth(shortcut), y, text, r);
        }
    }
    painter.Flush();
}

} // namespace

UINT TrackSystemMenu(HWND window, POINT screen)
{
    HMENU menu = GetSystemMenu(window, FALSE);
    if (menu == nullptr) {
        return 0;
    }
    SendMessageW(window, WM_INITMENU, reinterpret_cast<WPARAM>(menu), 0);
    SendMessageW(window, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(menu), MAKELPARAM(0, TRUE));
    std::vector<Item> items;
    {
        UserGuard hold(UserLock());
        if (Menu *found = MenuOf(menu)) {
            items = found->items;
        }
    }
    return Track(std::move(items), window, screen);
}

void ForgetWindow(HWND window)
{
    auto found = Table().systemMenus.find(window);
    if (found != Table().systemMenus.end()) {
        Table().byHandle.erase(found->second);
        Table().systemMenus.erase(found);
    }
}

} // namespace user32::menus

namespace user32::controls {

LRESULT CALLBACK MenuProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_PAINT: menus::PaintMenu(window); return 0;
    case WM_MOUSEACTIVATE: return 3; // MA_NOACTIVATE
    default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace user32::controls

using user32::UserGuard;
using user32::UserLock;
namespace menus = user32::menus;

extern "C" HMENU WINAPI CreatePopupMenu(void)
{
    UserGuard hold(UserLock());
    return menus::NewMenu();
}

extern "C" BOOL WINAPI DestroyMenu(HMENU hMenu)
{
    UserGuard hold(UserLock());
    if (menus::MenuOf(hMenu) == nullptr) {
        return FALSE;
    }
    for (auto it = menus::Table().systemMenus.begin(); it != menus::Table().systemMenus.end(); ++it) {
        if (it->second == hMenu) {
            menus::Table().systemMenus.erase(it);
            break;
        }
    }
    menus::Table().byHandle.erase(hMenu);
    return TRUE;
}

extern "C" HMENU WINAPI GetSystemMenu(HWND hWnd, BOOL bRevert)
{
    UserGuard hold(UserLock());
    std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd);
    if (!window) {
        return nullptr;
    }
    auto found = menus::Table().systemMenus.find(hWnd);
    if (bRevert) {
        if (found != menus::Table().systemMenus.end()) {
            menus::Table().byHandle.erase(found->second);
            menus::Table().systemMenus.erase(found);
        }
        return nullptr;
    }
    if ((window->style & WS_SYSMENU) == 0) {
        return nullptr;
    }
    if (found != menus::Table().systemMenus.end()) {
        return found->second;
    }
    // The system's menu for a window that cannot be sized: move it or close it.
    HMENU menu = menus::NewMenu();
    menus::Table().byHandle[menu].items = {
        {MF_STRING, SC_MOVE, u"&Move"},
        {MF_SEPARATOR, 0, u""},
        {MF_STRING, SC_CLOSE, u"&Close\tAlt+F4"},
    };
    menus::Table().systemMenus[hWnd] = menu;
    return menu;
}

extern "C" BOOL WINAPI InsertMenuW(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem)
{
    UserGuard hold(UserLock());
    menus::Menu *menu = menus::MenuOf(hMenu);
    if (menu == nullptr) {
        return FALSE;
    }
    menus::Item item{static_cast<UINT>(uFlags & (MF_SEPARATOR | MF_CHECKED | MF_GRAYED | MF_DISABLED | MF_POPUP)),
                     uIDNewItem,
                     (uFlags & MF_SEPARATOR) || lpNewItem == nullptr ? std::u16string() : std::u16string(lpNewItem)};
    size_t at = menu->items.size();
    if (uFlags & MF_BYPOSITION) {
        // A position past the end (such as -1) appends.
        at = std::min<size_t>(uPosition, menu->items.size());
    } else if (uPosition != static_cast<UINT>(-1)) {
        menus::Item *before = menus::ItemOf(*menu, uPosition, MF_BYCOMMAND);
        if (before == nullptr) {
            return win32::Fail(ERROR_INVALID_PARAMETER, FALSE);
        }
        at = static_cast<size_t>(before - menu->items.data());
    }
    menu->items.insert(menu->items.begin() + static_cast<ptrdiff_t>(at), std::move(item));
    return TRUE;
}

extern "C" BOOL WINAPI AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem)
{
    return InsertMenuW(hMenu, static_cast<UINT>(-1), uFlags | MF_BYPOSITION, uIDNewItem, lpNewItem);
}

extern "C" BOOL WINAPI DeleteMenu(HMENU hMenu, UINT uPosition, UINT uFlags)
{
    UserGuard hold(UserLock());
    menus::Menu *menu = menus::MenuOf(hMenu);
    menus::Item *item = menu != nullptr ? menus::ItemOf(*menu, uPosition, uFlags) : nullptr;
    if (item == nullptr) {
        return FALSE;
    }
    menu->items.erase(menu->items.begin() + (item - menu->items.data()));
    return TRUE;
}

extern "C" DWORD WINAPI CheckMenuItem(HMENU hMenu, UINT uIDCheckItem, UINT uCheck)
{
    UserGuard hold(UserLock());
    menus::Menu *menu = menus::MenuOf(hMenu);
    menus::Item *item = menu != nullptr ? menus::ItemOf(*menu, uIDCheckItem, uCheck) : nullptr;
    if (item == nullptr) {
        return static_cast<DWORD>(-1);
    }
    DWORD old = item->flags & MF_CHECKED;
    item->flags = (item->flags & ~static_cast<UINT>(MF_CHECKED)) | (uCheck & MF_CHECKED);
    return old;
}

extern "C" BOOL WINAPI EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable)
{
    UserGuard hold(UserLock());
    menus::Menu *menu = menus::MenuOf(hMenu);
    menus::Item *item = menu != nullptr ? menus::ItemOf(*menu, uIDEnableItem, uEnable) : nullptr;
    if (item == nullptr) {
        return -1;
    }
    BOOL old = static_cast<BOOL>(item->flags & (MF_GRAYED | MF_DISABLED));
    item->flags = (item->flags & ~static_cast<UINT>(MF_GRAYED | MF_DISABLED)) | (uEnable & (MF_GRAYED | MF_DISABLED));
    return old;
}

extern "C" int WINAPI GetMenuItemCount(HMENU hMenu)
{
    UserGuard hold(UserLock());
    menus::Menu *menu = menus::MenuOf(hMenu);
    return menu != nullptr ? static_cast<int>(menu->items.size()) : -1;
}

extern "C" UINT WINAPI GetMenuState(HMENU hMenu, UINT uId, UINT uFlags)
{
    UserGuard hold(UserLock());
    menus::Menu *menu = menus::MenuOf(hMenu);
    menus::Item *item = menu != nullptr ? menus::ItemOf(*menu, uId, uFlags) : nullptr;
    return item != nullptr ? item->flags : static_cast<UINT>(-1);
}

extern "C" UINT WINAPI GetMenuItemID(HMENU hMenu, int nPos)
{
    UserGuard hold(UserLock());
    menus::Menu *menu = menus::MenuOf(hMenu);
    menus::Item *item =
        menu != nullptr && nPos >= 0 ? menus::ItemOf(*menu, static_cast<UINT>(nPos), MF_BYPOSITION) : nullptr;
    return item != nullptr && !(item->flags & MF_SEPARATOR) ? static_cast<UINT>(item->id) : static_cast<UINT>(-1);
}

extern "C" BOOL WINAPI TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int, HWND hWnd, const RECT *)
{
    std::vector<menus::Item> items;
    {
        UserGuard hold(UserLock());
        menus::Menu *menu = menus::MenuOf(hMenu);
        if (menu == nullptr) {
            return FALSE;
        }
        items = menu->items;
    }
    UINT chosen = menus::Track(std::move(items), hWnd, POINT{x, y});
    if (uFlags & TPM_RETURNCMD) {
        return static_cast<BOOL>(chosen);
    }
    if (chosen != 0 && (uFlags & TPM_NONOTIFY) == 0) {
        PostMessageW(hWnd, WM_COMMAND, chosen, 0);
    }
    return TRUE;
}
