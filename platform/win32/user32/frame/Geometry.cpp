// Where windows are and whether they are seen: showing and hiding, SetWindowPos with its flags
// and stacking (topmost through the window manager), rectangles and coordinates, the placement
// record, and the display's one monitor with its work area.
#include "../WindowKind.h"
#include "../x11/Surfaces.h"
#include "../x11/Theme.h"
#include "Frame.h"
#include "Icons.h"
#include "Input.h"

#include <win32/LastError.h>

#include <X11/Xatom.h>

namespace user32 {
namespace {

// The display as the one monitor (the X screen), and the part of it that panels leave free.
const HMONITOR kMonitor = reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(0x00010001));

RECT MonitorRect()
{
    x11::Connection *connection = x11::Connection::Get();
    return connection ? RECT{0, 0, connection->ScreenWidth(), connection->ScreenHeight()} : RECT{};
}

RECT WorkArea()
{
    x11::Connection *connection = x11::Connection::Get();
    if (connection == nullptr) {
        return {};
    }
    RECT work = MonitorRect();
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    x11::DisplayLock lock(*connection);
    if (XGetWindowProperty(connection->Display(), connection->Root(), connection->Intern("_NET_WORKAREA"), 0, 4, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32 && count >= 4) {
        auto *values = reinterpret_cast<long *>(data);
        work = {static_cast<LONG>(values[0]), static_cast<LONG>(values[1]), static_cast<LONG>(values[0] + values[2]),
                static_cast<LONG>(values[1] + values[3])};
    }
    if (data != nullptr) {
        XFree(data);
    }
    return work;
}

// Under UserLock: the window's rectangle on the screen.
RECT ScreenRect(const user32::Window &window)
{
    if (!IsChildWindow(window)) {
        return window.rect;
    }
    POINT origin = input::ClientScreenOrigin(window.parent);
    return {window.rect.left + origin.x, window.rect.top + origin.y, window.rect.right + origin.x,
            window.rect.bottom + origin.y};
}

thread_local HWND showing = nullptr; // ShowWindow's window while it sends WM_SHOWWINDOW

} // namespace
} // namespace user32

using user32::UserGuard;
using user32::UserLock;
using user32::WindowTable;
using win32::Fail;

extern "C" BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow)
{
    bool wasVisible;
    {
        UserGuard hold(UserLock());
        std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd);
        if (!window) {
            return FALSE;
        }
        wasVisible = (window->style & WS_VISIBLE) != 0;
    }
    const bool show = nCmdShow != SW_HIDE;
    if (show == wasVisible || user32::showing == hWnd) {
        return wasVisible;
    }
    if (show && user32::x11::Connection::Get() == nullptr) {
        // Nothing can be seen without a display: the window stays hidden.
        return Fail(ERROR_DEVICE_NOT_CONNECTED, FALSE);
    }
    if (show) {
        // The window manager shows the class's icon from the first mapping on.
        if (std::optional<user32::frame::SmallIcon> icon = user32::frame::LargeIconOf(hWnd)) {
            UserGuard hold(UserLock());
            user32::x11::SetSurfaceIcon(hWnd, icon->size, icon->size, icon->pixels.data());
        }
    }
    HWND outer = user32::showing;
    user32::showing = hWnd;
    SendMessageW(hWnd, WM_SHOWWINDOW, show, 0);
    user32::showing = outer;
    {
        UserGuard hold(UserLock());
        std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd);
        if (!window) {
            return wasVisible;
        }
        window->style = show ? (window->style | WS_VISIBLE) : (window->style & ~static_cast<DWORD>(WS_VISIBLE));
        user32::x11::PlaceSurface(hWnd);
        user32::x11::MapSurface(hWnd, show);
    }
    if (!show && GetFocus() != nullptr && (GetFocus() == hWnd || IsChild(hWnd, GetFocus()))) {
        SetFocus(nullptr);
    }
    // A top-level window shown without SW_SHOWNA or SW_SHOWNOACTIVATE becomes the active one, as
    // the system activates it, rather than wait for the window manager's own rules.
    bool activates = show && nCmdShow != SW_SHOWNA && nCmdShow != SW_SHOWNOACTIVATE && nCmdShow != SW_SHOWMINNOACTIVE;
    if (activates && (GetWindowLongW(hWnd, GWL_STYLE) & WS_CHILD) == 0 &&
        (GetWindowLongW(hWnd, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) == 0) {
        user32::input::Activate(hWnd);
    }
    return wasVisible;
}

extern "C" BOOL WINAPI IsWindowVisible(HWND hWnd)
{
    UserGuard hold(UserLock());
    for (std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd); window;
         window = WindowTable::Process().Find(window->parent)) {
        if ((window->style & WS_VISIBLE) == 0) {
            return FALSE;
        }
        if (!IsChildWindow(*window)) {
            return TRUE;
        }
    }
    return FALSE;
}

extern "C" BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags)
{
    bool moved = false, sized = false;
    {
        UserGuard hold(UserLock());
        std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd);
        if (!window) {
            return FALSE;
        }
        RECT rect = window->rect;
        if ((uFlags & SWP_NOMOVE) == 0 && (rect.left != X || rect.top != Y)) {
            rect = {X, Y, X + (rect.right - rect.left), Y + (rect.bottom - rect.top)};
            moved = true;
        }
        if ((uFlags & SWP_NOSIZE) == 0 && (rect.right - rect.left != cx || rect.bottom - rect.top != cy)) {
            rect.right = rect.left + std::max(0, cx);
            rect.bottom = rect.top + std::max(0, cy);
            sized = true;
        }
        window->rect = rect;
        if (moved || sized) {
            user32::x11::PlaceSurface(hWnd);
        }
        if ((uFlags & SWP_NOZORDER) == 0 && !IsChildWindow(*window)) {
            if (hWndInsertAfter == HWND_TOPMOST || hWndInsertAfter == HWND_NOTOPMOST) {
                bool above = hWndInsertAfter == HWND_TOPMOST;
                window->exStyle =
                    above ? (window->exStyle | WS_EX_TOPMOST) : (window->exStyle & ~static_cast<DWORD>(WS_EX_TOPMOST));
                user32::x11::SetAbove(hWnd, above);
            } else if (user32::x11::Surface *surface = user32::x11::SurfaceOf(hWnd)) {
                auto *connection = user32::x11::Connection::Get();
                user32::x11::DisplayLock lock(*connection);
                if (hWndInsertAfter == HWND_BOTTOM) {
                    XLowerWindow(connection->Display(), surface->xid);
                } else if (hWndInsertAfter == HWND_TOP) {
                    XRaiseWindow(connection->Display(), surface->xid);
                }
                XFlush(connection->Display());
            }
        }
    }
    if (moved) {
        SendMessageW(hWnd, WM_MOVE, 0, 0);
    }
    if (sized) {
        SendMessageW(hWnd, WM_SIZE, 0, MAKELPARAM(cx, cy));
    }
    if (uFlags & SWP_SHOWWINDOW) {
        ShowWindow(hWnd, (uFlags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
    } else if (uFlags & SWP_HIDEWINDOW) {
        ShowWindow(hWnd, SW_HIDE);
    }
    if ((moved || sized || (uFlags & SWP_FRAMECHANGED)) && (uFlags & SWP_NOREDRAW) == 0) {
        InvalidateRect(hWnd, nullptr, TRUE);
    }
    return TRUE;
}

extern "C" BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint)
{
    return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight,
                        SWP_NOZORDER | SWP_NOACTIVATE | (bRepaint ? 0 : SWP_NOREDRAW));
}

extern "C" BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect)
{
    if (lpRect == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    UserGuard hold(UserLock());
    std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd);
    if (!window) {
        return FALSE;
    }
    *lpRect = user32::ScreenRect(*window);
    return TRUE;
}

extern "C" BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect)
{
    if (lpRect == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    UserGuard hold(UserLock());
    std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd);
    if (!window) {
        return FALSE;
    }
    user32::frame::Insets insets = user32::frame::InsetsFor(window->style, window->exStyle, IsChildWindow(*window));
    *lpRect = {0, 0, std::max<LONG>(0, window->rect.right - window->rect.left - insets.left - insets.right),
               std::max<LONG>(0, window->rect.bottom - window->rect.top - insets.top - insets.bottom)};
    return TRUE;
}

extern "C" BOOL WINAPI AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL, DWORD dwExStyle)
{
    if (lpRect == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    user32::frame::Insets insets = user32::frame::InsetsFor(dwStyle, dwExStyle, (dwStyle & WS_CHILD) != 0);
    *lpRect = {lpRect->left - insets.left, lpRect->top - insets.top, lpRect->right + insets.right,
               lpRect->bottom + insets.bottom};
    return TRUE;
}

extern "C" int WINAPI MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints)
{
    POINT from{0, 0}, to{0, 0};
    {
        UserGuard hold(UserLock());
        if (hWndFrom != nullptr) {
            if (!user32::WindowOf(hWndFrom)) {
                return 0;
            }
            from = user32::input::ClientScreenOrigin(hWndFrom);
        }
        if (hWndTo != nullptr) {
            if (!user32::WindowOf(hWndTo)) {
                return 0;
            }
            to = user32::input::ClientScreenOrigin(hWndTo);
        }
    }
    LONG dx = from.x - to.x, dy = from.y - to.y;
    for (UINT i = 0; i < cPoints; ++i) {
        lpPoints[i].x += dx;
        lpPoints[i].y += dy;
    }
    SetLastError(ERROR_SUCCESS);
    return MAKELONG(static_cast<WORD>(dx), static_cast<WORD>(dy));
}

extern "C" BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint)
{
    return lpPoint != nullptr && IsWindow(hWnd) && (MapWindowPoints(hWnd, nullptr, lpPoint, 1), TRUE);
}

extern "C" BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint)
{
    return lpPoint != nullptr && IsWindow(hWnd) && (MapWindowPoints(nullptr, hWnd, lpPoint, 1), TRUE);
}

// The placement's normal position is in workspace coordinates: the work area's top-left is 0, 0.
extern "C" BOOL WINAPI GetWindowPlacement(HWND hWnd, WINDOWPLACEMENT *lpwndpl)
{
    if (lpwndpl == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    RECT work = user32::WorkArea();
    UserGuard hold(UserLock());
    std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd);
    if (!window) {
        return FALSE;
    }
    RECT rect = user32::ScreenRect(*window);
    *lpwndpl =
        WINDOWPLACEMENT{sizeof(WINDOWPLACEMENT),
                        0,
                        static_cast<UINT>((window->style & WS_VISIBLE) ? SW_SHOWNORMAL : SW_HIDE),
                        {-1, -1},
                        {-1, -1},
                        {rect.left - work.left, rect.top - work.top, rect.right - work.left, rect.bottom - work.top}};
    return TRUE;
}

extern "C" BOOL WINAPI SetWindowPlacement(HWND hWnd, const WINDOWPLACEMENT *lpwndpl)
{
    if (lpwndpl == nullptr || lpwndpl->length != sizeof(WINDOWPLACEMENT)) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (!IsWindow(hWnd)) {
        return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    }
    RECT work = user32::WorkArea();
    RECT rect = lpwndpl->rcNormalPosition;
    LONG width = std::max<LONG>(0, rect.right - rect.left);
    LONG height = std::max<LONG>(0, rect.bottom - rect.top);
    LONG x = rect.left + work.left;
    LONG y = rect.top + work.top;
    // A place remembered on a larger screen comes back onto this one, as the system keeps a
    // restored window within reach.
    if (work.right > work.left) {
        x = std::max(work.left, std::min(x, work.right - std::min(width, work.right - work.left)));
        y = std::max(work.top, std::min(y, work.bottom - std::min(height, work.bottom - work.top)));
    }
    SetWindowPos(hWnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    if (lpwndpl->showCmd == SW_HIDE) {
        ShowWindow(hWnd, SW_HIDE);
    } else if (lpwndpl->showCmd == SW_SHOWNORMAL || lpwndpl->showCmd == SW_SHOW || lpwndpl->showCmd == SW_RESTORE) {
        ShowWindow(hWnd, SW_SHOWNORMAL);
    }
    return TRUE;
}

extern "C" BOOL WINAPI InvalidateRect(HWND hWnd, const RECT *, BOOL)
{
    if (!IsWindow(hWnd)) {
        return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    }
    user32::x11::PostPaint(hWnd);
    return TRUE;
}

extern "C" BOOL WINAPI UpdateWindow(HWND hWnd)
{
    bool child;
    {
        UserGuard hold(UserLock());
        std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd);
        if (!window) {
            return FALSE;
        }
        if (user32::x11::SurfaceOf(hWnd) == nullptr) {
            return TRUE;
        }
        child = IsChildWindow(*window);
    }
    if (!child) {
        SendMessageW(hWnd, WM_NCPAINT, 1, 0);
    }
    SendMessageW(hWnd, WM_PAINT, 0, 0);
    return TRUE;
}

extern "C" HMONITOR WINAPI MonitorFromWindow(HWND hwnd, DWORD dwFlags)
{
    if (user32::x11::Connection::Get() == nullptr || (!IsWindow(hwnd) && dwFlags == MONITOR_DEFAULTTONULL)) {
        return nullptr;
    }
    return user32::kMonitor;
}

extern "C" HMONITOR WINAPI MonitorFromPoint(POINT pt, DWORD dwFlags)
{
    RECT monitor = user32::MonitorRect();
    bool inside = pt.x >= monitor.left && pt.x < monitor.right && pt.y >= monitor.top && pt.y < monitor.bottom;
    if (user32::x11::Connection::Get() == nullptr || (!inside && dwFlags == MONITOR_DEFAULTTONULL)) {
        return nullptr;
    }
    return user32::kMonitor;
}

extern "C" BOOL WINAPI GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi)
{
    if (lpmi == nullptr || lpmi->cbSize < sizeof(MONITORINFO) || hMonitor != user32::kMonitor) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    lpmi->rcMonitor = user32::MonitorRect();
    lpmi->rcWork = user32::WorkArea();
    lpmi->dwFlags = MONITORINFOF_PRIMARY;
    return TRUE;
}

extern "C" BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT, PVOID pvParam, UINT)
{
    if (uiAction != SPI_GETWORKAREA || pvParam == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    *static_cast<RECT *>(pvParam) = user32::WorkArea();
    return TRUE;
}

extern "C" int WINAPI GetSystemMetrics(int nIndex)
{
    namespace theme = user32::x11::theme;
    RECT monitor = user32::MonitorRect();
    switch (nIndex) {
    case SM_CXSCREEN:
    case SM_CXFULLSCREEN: return monitor.right;
    case SM_CYSCREEN:
    case SM_CYFULLSCREEN: return monitor.bottom;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return theme::kScrollBarWidth;
    case SM_CYCAPTION: return theme::kCaptionHeight;
    case SM_CXBORDER:
    case SM_CYBORDER:
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return theme::kBorder;
    case SM_CXICON:
    case SM_CYICON: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return theme::kSmallIcon;
    case SM_CXSIZE: return theme::kCloseWidth;
    case SM_CYSIZE: return theme::kCaptionHeight;
    case SM_CYMENU: return 20;
    default: return 0;
    }
}
