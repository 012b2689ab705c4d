#include "Frame.h"

#include "../WindowKind.h"
#include "../menus/Menus.h"
#include "../x11/Painter.h"
#include "../x11/Surfaces.h"
#include "Icons.h"
#include "Input.h"

namespace user32::frame {
namespace {

namespace theme = x11::theme;

bool HasBorder(DWORD style, DWORD exStyle)
{
    return (style & (WS_BORDER | WS_DLGFRAME | WS_THICKFRAME)) != 0 || (exStyle & WS_EX_DLGMODALFRAME) != 0;
}

// Under UserLock.
RECT WindowBounds(HWND handle)
{
    std::shared_ptr<Window> window = WindowTable::Process().Find(handle);
    return window ? window->rect : RECT{};
}

std::shared_ptr<const x11::Font> CaptionFont()
{
    x11::Connection *connection = x11::Connection::Get();
    return connection
               ? x11::Font::Open(*connection, {u"Segoe UI", x11::PointsToPixels(theme::kCaptionPoints), 400, false})
               : nullptr;
}

POINT PointerOnScreen()
{
    x11::Connection *connection = x11::Connection::Get();
    ::Window root, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    x11::DisplayLock lock(*connection);
    XQueryPointer(connection->Display(), connection->Root(), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
}

// Whether the left button is down now, as the display sees it: a release that came before the
// capture was taken reaches the window as WM_NCLBUTTONUP, or not at all.
bool LeftButtonDown()
{
    x11::Connection *connection = x11::Connection::Get();
    ::Window root, child;
    int x, y, wx, wy;
    unsigned mask = 0;
    x11::DisplayLock lock(*connection);
    XQueryPointer(connection->Display(), connection->Root(), &root, &child, &x, &y, &wx, &wy, &mask);
    return (mask & Button1Mask) != 0;
}

// Moves the window with the pointer (or the arrow keys) until the button goes up, Enter or a
// click; Escape puts it back. `byMouse`: the button is down already.
void MoveLoop(HWND handle, bool byMouse)
{
    SendMessageW(handle, WM_ENTERSIZEMOVE, 0, 0);
    RECT start;
    {
        UserGuard hold(UserLock());
        start = WindowBounds(handle);
        if (x11::Surface *surface = x11::SurfaceOf(handle)) {
            surface->moving = true;
        }
    }
    POINT grabbed = PointerOnScreen();
    SetCapture(handle);
    input::GrabKeyboard(handle);
    auto moveTo = [&](LONG dx, LONG dy) {
        {
            UserGuard hold(UserLock());
            std::shared_ptr<Window> window = WindowTable::Process().Find(handle);
            if (!window) {
                return;
            }
            window->rect = {start.left + dx, start.top + dy, start.right + dx, start.bottom + dy};
            x11::PlaceSurface(handle);
        }
        SendMessageW(handle, WM_MOVE, 0, MAKELPARAM(start.left + dx, start.top + dy));
    };
    LONG dx = 0, dy = 0;
    bool done = byMouse && !LeftButtonDown();
    while (!done && IsWindow(handle)) {
        MSG message;
        if (!input::NextLoopMessage(message)) {
            break;
        }
        switch (message.message) {
        case WM_MOUSEMOVE:
            dx = message.pt.x - grabbed.x;
            dy = message.pt.y - grabbed.y;
            moveTo(dx, dy);
            break;
        case WM_LBUTTONUP:
        case WM_NCLBUTTONUP: done = byMouse; break;
        case WM_LBUTTONDOWN: done = !byMouse; break;
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
            switch (message.wParam) {
            case VK_ESCAPE:
                dx = dy = 0;
                moveTo(0, 0);
                done = true;
                break;
            case VK_RETURN: done = true; break;
            case VK_LEFT: moveTo(dx -= 8, dy); break;
            case VK_RIGHT: moveTo(dx += 8, dy); break;
            case VK_UP: moveTo(dx, dy -= 8); break;
            case VK_DOWN: moveTo(dx, dy += 8); break;
            default: break;
            }
            break;
        case WM_KEYUP:
        case WM_SYSKEYUP:
        case WM_CHAR:
        case WM_SYSCHAR: break;
        default: DispatchMessageW(&message); break;
        }
    }
    input::ReleaseKeyboard();
    ReleaseCapture();
    {
        UserGuard hold(UserLock());
        if (x11::Surface *surface = x11::SurfaceOf(handle)) {
            surface->moving = false;
        }
    }
    SendMessageW(handle, WM_EXITSIZEMOVE, 0, 0);
}

// Holds the close box down until the button goes up; true when it went up on the box.
bool TrackCloseBox(HWND handle)
{
    auto setPressed = [&](bool pressed) {
        {
            UserGuard hold(UserLock());
            if (x11::Surface *surface = x11::SurfaceOf(handle)) {
                surface->pressed = pressed;
            }
        }
        PaintFrame(handle);
    };
    setPressed(true);
    SetCapture(handle);
    bool inside = true;
    for (bool down = LeftButtonDown(); down;) {
        MSG message;
        if (!input::NextLoopMessage(message)) {
            inside = false;
            break;
        }
        if (message.message == WM_MOUSEMOVE || message.message == WM_LBUTTONUP || message.message == WM_NCLBUTTONUP) {
            RECT bounds;
            {
                UserGuard hold(UserLock());
                bounds = WindowBounds(handle);
            }
            RECT box = CloseBoxRect(bounds.right - bounds.left);
            POINT at{message.pt.x - bounds.left, message.pt.y - bounds.top};
            bool now = at.x >= box.left && at.x < box.right && at.y >= box.top && at.y < box.bottom;
            if (now != inside) {
                inside = now;
                setPressed(inside);
            }
            if (message.message != WM_MOUSEMOVE) {
                break;
            }
        } else if (message.message != WM_KEYDOWN && message.message != WM_CHAR) {
            DispatchMessageW(&message);
        }
    }
    ReleaseCapture();
    setPressed(false);
    return inside;
}

void OpenSystemMenu(HWND handle, std::optional<POINT> at)
{
    POINT where;
    {
        UserGuard hold(UserLock());
        RECT bounds = WindowBounds(handle);
        RECT icon = IconRect();
        where = at.value_or(POINT{bounds.left + icon.left - 8, bounds.top + theme::kBorder + theme::kCaptionHeight});
    }
    if (UINT command = menus::TrackSystemMenu(handle, where)) {
        PostMessageW(handle, WM_SYSCOMMAND, command, 0);
    }
}

} // namespace

bool HasCaption(DWORD style)
{
    return (style & WS_CAPTION) == WS_CAPTION;
}

Insets InsetsFor(DWORD style, DWORD exStyle, bool child)
{
    if (child) {
        return {};
    }
    if (HasCaption(style)) {
        return {theme::kBorder, theme::kBorder + theme::kCaptionHeight, theme::kBorder, theme::kBorder};
    }
    if (HasBorder(style, exStyle)) {
        return {theme::kBorder, theme::kBorder, theme::kBorder, theme::kBorder};
    }
    return {};
}

RECT CaptionRect(int width)
{
    return {theme::kBorder, theme::kBorder, width - theme::kBorder, theme::kBorder + theme::kCaptionHeight};
}

RECT CloseBoxRect(int width)
{
    return {width - theme::kBorder - theme::kCloseWidth, theme::kBorder, width - theme::kBorder,
            theme::kBorder + theme::kCaptionHeight};
}

RECT IconRect()
{
    int top = theme::kBorder + (theme::kCaptionHeight - theme::kSmallIcon) / 2;
    return {theme::kBorder + 8, top, theme::kBorder + 8 + theme::kSmallIcon, top + theme::kSmallIcon};
}

int HitTest(const Window &window, POINT point)
{
    int width = window.rect.right - window.rect.left;
    int height = window.rect.bottom - window.rect.top;
    if (point.x < 0 || point.y < 0 || point.x >= width || point.y >= height) {
        return HTNOWHERE;
    }
    Insets insets = InsetsFor(window.style, window.exStyle, IsChildWindow(window));
    if (point.x >= insets.left && point.y >= insets.top && point.x < width - insets.right &&
        point.y < height - insets.bottom) {
        return HTCLIENT;
    }
    if (HasCaption(window.style)) {
        RECT caption = CaptionRect(width);
        if (point.y >= caption.top && point.y < caption.bottom && point.x >= caption.left && point.x < caption.right) {
            bool systemMenu = (window.style & WS_SYSMENU) != 0;
            RECT close = CloseBoxRect(width);
            if (systemMenu && point.x >= close.left) {
                return HTCLOSE;
            }
            RECT icon = IconRect();
            if (systemMenu && point.x < icon.right + 4 &&
                (window.windowClass->smallIcon != nullptr || window.windowClass->icon != nullptr)) {
                return HTSYSMENU;
            }
            return HTCAPTION;
        }
    }
    return HTBORDER;
}

void PaintFrame(HWND handle)
{
    DWORD style;
    bool active, pressed;
    int hot;
    std::u16string title;
    {
        UserGuard hold(UserLock());
        std::shared_ptr<Window> window = WindowTable::Process().Find(handle);
        x11::Surface *surface = x11::SurfaceOf(handle);
        if (!window || surface == nullptr || IsChildWindow(*window)) {
            return;
        }
        style = window->style;
        active = surface->active;
        hot = surface->hot;
        pressed = surface->pressed;
        title = window->text;
    }
    x11::Painter painter(handle, true);
    if (!painter.Valid()) {
        return;
    }
    int width = painter.Width();
    int height = painter.Height();
    Insets insets = InsetsFor(style, 0, false);
    if (insets.left > 0) {
        painter.Frame({0, 0, width, height}, active ? theme::kFrame : theme::kInactiveFrame);
    }
    if (HasCaption(style)) {
        RECT caption = CaptionRect(width);
        painter.Fill(caption, theme::kCaption);
        int textLeft = caption.left + 8;
        if (std::optional<SmallIcon> icon = SmallIconOf(handle)) {
            RECT at = IconRect();
            painter.Image(icon->pixels.data(), icon->size, icon->size, at.left, at.top);
            textLeft = at.right + 8;
        }
        RECT close = CloseBoxRect(width);
        if (auto font = CaptionFont()) {
            int y = caption.top + (theme::kCaptionHeight - font->Height()) / 2;
            RECT clip{textLeft, caption.top, (style & WS_SYSMENU) ? close.left - 4 : caption.right - 4, caption.bottom};
            painter.Text(*font, title, textLeft, y, active ? theme::kCaptionText : theme::kInactiveCaptionText, clip);
        }
        if (style & WS_SYSMENU) {
            bool lit = hot == HTCLOSE || pressed;
            if (lit) {
                painter.Fill(close, pressed ? 0xF1707A : theme::kCloseHot);
            }
            x11::Color glyph = lit ? 0xFFFFFF : (active ? theme::kCaptionText : theme::kInactiveCaptionText);
            int cx = (close.left + close.right) / 2;
            int cy = (close.top + close.bottom) / 2;
            painter.Line(cx - 5, cy - 5, cx + 5, cy + 5, glyph);
            painter.Line(cx - 5, cy + 5, cx + 5, cy - 5, glyph);
        }
    }
    painter.Flush();
}

std::optional<LRESULT> FrameProcedure(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    bool child;
    {
        UserGuard hold(UserLock());
        std::shared_ptr<Window> window = WindowTable::Process().Find(handle);
        if (!window || x11::SurfaceOf(handle) == nullptr) {
            return std::nullopt;
        }
        child = IsChildWindow(*window);
    }
    // The system's keys and commands belong to the top-level window.
    if (child) {
        if (message == WM_SYSKEYDOWN || message == WM_SYSCHAR || message == WM_SYSKEYUP) {
            HWND top;
            {
                UserGuard hold(UserLock());
                top = input::TopLevelOf(handle);
            }
            return SendMessageW(top, message, wParam, lParam);
        }
        return std::nullopt;
    }
    switch (message) {
    case WM_NCPAINT: PaintFrame(handle); return 0;
    case WM_NCACTIVATE: PaintFrame(handle); return TRUE;
    case WM_NCHITTEST: {
        UserGuard hold(UserLock());
        std::shared_ptr<Window> window = WindowTable::Process().Find(handle);
        POINT at{static_cast<short>(LOWORD(lParam)) - window->rect.left,
                 static_cast<short>(HIWORD(lParam)) - window->rect.top};
        return HitTest(*window, at);
    }
    case WM_NCMOUSEMOVE: {
        int hot = wParam == HTCLOSE ? HTCLOSE : 0;
        bool changed = false;
        {
            UserGuard hold(UserLock());
            if (x11::Surface *surface = x11::SurfaceOf(handle); surface != nullptr && surface->hot != hot) {
                surface->hot = hot;
                changed = true;
            }
        }
        if (changed) {
            PaintFrame(handle);
        }
        return 0;
    }
    case WM_NCLBUTTONDOWN:
        switch (wParam) {
        case HTCAPTION: SendMessageW(handle, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, lParam); return 0;
        case HTCLOSE:
            if (TrackCloseBox(handle)) {
                SendMessageW(handle, WM_SYSCOMMAND, SC_CLOSE, lParam);
            }
            return 0;
        case HTSYSMENU: SendMessageW(handle, WM_SYSCOMMAND, SC_MOUSEMENU | HTSYSMENU, lParam); return 0;
        default: return 0;
        }
    case WM_NCRBUTTONUP:
        if (wParam == HTCAPTION || wParam == HTSYSMENU) {
            OpenSystemMenu(handle, POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))});
        }
        return 0;
    case WM_SYSKEYDOWN:
        if (wParam == VK_F4 && (lParam & (LPARAM{1} << 29)) != 0) {
            PostMessageW(handle, WM_SYSCOMMAND, SC_CLOSE, 0);
        }
        return 0;
    case WM_SYSCHAR:
        if (wParam == u' ') {
            SendMessageW(handle, WM_SYSCOMMAND, SC_KEYMENU, u' ');
        }
        return 0;
    case WM_SYSCOMMAND:
        switch (wParam & 0xFFF0) {
        case SC_MOVE: MoveLoop(handle, (wParam & 0x000F) == HTCAPTION); return 0;
        case SC_MOUSEMENU: OpenSystemMenu(handle, std::nullopt); return 0;
        case SC_KEYMENU:
            if (lParam == u' ') {
                OpenSystemMenu(handle, std::nullopt);
            }
            return 0;
        default: return std::nullopt;
        }
    default: return std::nullopt;
    }
}

} // namespace user32::frame
