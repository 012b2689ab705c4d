// Focus (per thread, remembered per top-level window so that its keys reach it), the capture,
// activation as the window manager reports it, the keyboard's state, the foreground window of
// the display, and FindWindowW over every top-level window of the display.
#include <win32/Text.h>
#include "Input.h"

#include "../WindowKind.h"
#include "../x11/Fonts.h"
#include "../x11/Surfaces.h"
#include "Frame.h"

#include <win32/LastError.h>

#include <X11/Xatom.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

namespace user32::input {
namespace {

HWND capture = nullptr;      // under UserLock
HWND activeWindow = nullptr; // under UserLock: the process's window with the keyboard
thread_local HWND focus = nullptr;
std::array<std::atomic<bool>, 256> keysDown{};

constexpr uint64_t kForeignTag = uint64_t{1} << 32;

std::optional<std::vector<unsigned long>> WindowProperty(::Display *display, ::Window xid, Atom property, Atom type)
{
    Atom actualType;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, xid, property, 0, 4096, False, type, &actualType, &format, &count, &after, &data) !=
            Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::vector<unsigned long> values;
    if (format == 32) {
        auto *longs = reinterpret_cast<unsigned long *>(data);
        values.assign(longs, longs + count);
    }
    XFree(data);
    return values;
}

std::optional<std::string> Utf8Property(::Display *display, ::Window xid, Atom property, Atom type)
{
    Atom actualType;
    int format;
    unsigned long count, after;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, xid, property, 0, 65536, False, type, &actualType, &format, &count, &after,
                           &data) != Success ||
        data == nullptr || format != 8) {
        if (data != nullptr) {
            XFree(data);
        }
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char *>(data), count);
    XFree(data);
    return text;
}

void RequestActivation(const x11::Connection &connection, ::Window xid, long source)
{
    ::Display *display = connection.Display();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = connection.Intern("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = source; // 1: an application; 2: a pager, which the user speaks for
    event.xclient.data.l[1] = CurrentTime;
    x11::DisplayLock lock(connection);
    XRaiseWindow(display, xid);
    XSendEvent(display, connection.Root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

// The X window of a window of ours or another process's; 0 for none.
::Window XidOf(HWND window)
{
    if (IsForeign(window)) {
        return ForeignXid(window);
    }
    UserGuard hold(UserLock());
    x11::Surface *surface = x11::SurfaceOf(window);
    return surface != nullptr && surface->topLevel ? surface->xid : 0;
}

} // namespace

HWND Capture()
{
    return capture;
}

HWND TopLevelOf(HWND handle)
{
    std::shared_ptr<user32::Window> window = WindowTable::Process().Find(handle);
    while (window && IsChildWindow(*window)) {
        window = WindowTable::Process().Find(window->parent);
    }
    return window ? window->handle : nullptr;
}

POINT ClientScreenOrigin(HWND handle)
{
    POINT origin{0, 0};
    for (std::shared_ptr<user32::Window> window = WindowTable::Process().Find(handle); window;
         window = WindowTable::Process().Find(window->parent)) {
        frame::Insets insets = frame::InsetsFor(window->style, window->exStyle, IsChildWindow(*window));
        origin.x += window->rect.left + insets.left;
        origin.y += window->rect.top + insets.top;
        if (!IsChildWindow(*window)) {
            break;
        }
    }
    return origin;
}

void Activated(HWND window, bool active)
{
    if (x11::Surface *surface = x11::SurfaceOf(window)) {
        surface->active = active;
    }
    if (active) {
        activeWindow = window;
    } else if (activeWindow == window) {
        activeWindow = nullptr;
    }
}

void Moved(HWND handle, POINT position, int width, int height)
{
    x11::Surface *surface = x11::SurfaceOf(handle);
    std::shared_ptr<user32::Window> window = WindowTable::Process().Find(handle);
    if (surface == nullptr || !surface->topLevel || surface->moving || !window) {
        return;
    }
    window->rect = {position.x, position.y, position.x + width, position.y + height};
}

void NoteKey(const MSG &message)
{
    switch (message.message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYUP:
        keysDown[message.wParam & 0xFF] = message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN;
        break;
    default: break;
    }
}

bool NextLoopMessage(MSG &message)
{
    if (GetMessageW(&message, nullptr, 0, 0) <= 0) {
        PostQuitMessage(static_cast<int>(message.wParam));
        return false;
    }
    NoteKey(message);
    return true;
}

void Activate(HWND window)
{
    if (::Window xid = XidOf(window)) {
        RequestActivation(*x11::Connection::Get(), xid, 2);
    }
}

void GrabKeyboard(HWND window)
{
    x11::Connection *connection = x11::Connection::Get();
    if (connection == nullptr) {
        return;
    }
    UserGuard hold(UserLock());
    if (x11::Surface *top = x11::SurfaceOf(TopLevelOf(window))) {
        x11::DisplayLock lock(*connection);
        XGrabKeyboard(connection->Display(), top->xid, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        XFlush(connection->Display());
    }
}

void ReleaseKeyboard()
{
    if (x11::Connection *connection = x11::Connection::Get()) {
        x11::DisplayLock lock(*connection);
        XUngrabKeyboard(connection->Display(), CurrentTime);
        XFlush(connection->Display());
    }
}

HWND ForeignWindow(unsigned long xid)
{
    return reinterpret_cast<HWND>(kForeignTag | xid);
}
bool IsForeign(HWND window)
{
    return (reinterpret_cast<uint64_t>(window) & ~uint64_t{0xFFFFFFFF}) == kForeignTag;
}
unsigned long ForeignXid(HWND window)
{
    return reinterpret_cast<uint64_t>(window) & 0xFFFFFFFF;
}

} // namespace user32::input

using user32::UserGuard;
using user32::UserLock;
using user32::WindowTable;
using win32::Fail;
namespace input = user32::input;

extern "C" HWND WINAPI SetCapture(HWND hWnd)
{
    UserGuard hold(UserLock());
    HWND old = input::capture;
    input::capture = user32::WindowOf(hWnd) ? hWnd : nullptr;
    if (user32::x11::Surface *surface = user32::x11::SurfaceOf(input::capture)) {
        auto *connection = user32::x11::Connection::Get();
        user32::x11::DisplayLock lock(*connection);
        XGrabPointer(connection->Display(), surface->xid, False,
                     ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync, GrabModeAsync, None, None,
                     CurrentTime);
        XFlush(connection->Display());
    }
    return old;
}

extern "C" BOOL WINAPI ReleaseCapture(void)
{
    UserGuard hold(UserLock());
    if (input::capture != nullptr) {
        if (auto *connection = user32::x11::Connection::Get()) {
            user32::x11::DisplayLock lock(*connection);
            XUngrabPointer(connection->Display(), CurrentTime);
            XFlush(connection->Display());
        }
    }
    input::capture = nullptr;
    return TRUE;
}

extern "C" HWND WINAPI GetCapture(void)
{
    UserGuard hold(UserLock());
    std::shared_ptr<user32::Window> window = WindowTable::Process().Find(input::capture);
    return window && window->queue->ThreadId() == GetCurrentThreadId() ? input::capture : nullptr;
}

extern "C" HWND WINAPI SetFocus(HWND hWnd)
{
    HWND old = GetFocus();
    if (hWnd == old) {
        return old;
    }
    if (hWnd != nullptr) {
        UserGuard hold(UserLock());
        std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd);
        if (!window) {
            return nullptr;
        }
        if (window->queue->ThreadId() != GetCurrentThreadId()) {
            return Fail(ERROR_ACCESS_DENIED, HWND{nullptr});
        }
        if ((window->style & WS_DISABLED) != 0) {
            return nullptr;
        }
    }
    if (old != nullptr) {
        SendMessageW(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
    }
    input::focus = hWnd;
    if (hWnd != nullptr) {
        {
            UserGuard hold(UserLock());
            if (user32::x11::Surface *top = user32::x11::SurfaceOf(input::TopLevelOf(hWnd))) {
                top->focus = hWnd;
            }
        }
        SendMessageW(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
    }
    return old;
}

extern "C" HWND WINAPI GetFocus(void)
{
    return input::focus != nullptr && IsWindow(input::focus) ? input::focus : nullptr;
}

extern "C" HWND WINAPI GetActiveWindow(void)
{
    UserGuard hold(UserLock());
    std::shared_ptr<user32::Window> window = WindowTable::Process().Find(input::activeWindow);
    return window && window->queue->ThreadId() == GetCurrentThreadId() ? input::activeWindow : nullptr;
}

extern "C" HWND WINAPI SetActiveWindow(HWND hWnd)
{
    HWND old = GetActiveWindow();
    if (::Window xid = input::XidOf(hWnd)) {
        input::RequestActivation(*user32::x11::Connection::Get(), xid, 1);
    }
    return old;
}

extern "C" HWND WINAPI GetForegroundWindow(void)
{
    auto *connection = user32::x11::Connection::Get();
    if (connection == nullptr) {
        return nullptr;
    }
    std::optional<std::vector<unsigned long>> active;
    {
        user32::x11::DisplayLock lock(*connection);
        active = input::WindowProperty(connection->Display(), connection->Root(),
                                       connection->Intern("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    }
    if (!active || active->empty() || (*active)[0] == 0) {
        return nullptr;
    }
    UserGuard hold(UserLock());
    HWND own = user32::x11::WindowOfX((*active)[0]);
    return own != nullptr ? own : input::ForeignWindow((*active)[0]);
}

extern "C" BOOL WINAPI SetForegroundWindow(HWND hWnd)
{
    ::Window xid = input::XidOf(hWnd);
    if (xid == 0) {
        return Fail(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    }
    // As the system lets a process that the user is working with hand the foreground on.
    input::RequestActivation(*user32::x11::Connection::Get(), xid, 2);
    return TRUE;
}

extern "C" BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable)
{
    bool wasDisabled;
    {
        UserGuard hold(UserLock());
        std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd);
        if (!window) {
            return FALSE;
        }
        wasDisabled = (window->style & WS_DISABLED) != 0;
        if (wasDisabled == !bEnable) {
            return wasDisabled;
        }
        window->style = bEnable ? (window->style & ~static_cast<DWORD>(WS_DISABLED)) : (window->style | WS_DISABLED);
    }
    if (!bEnable && GetFocus() == hWnd) {
        SetFocus(nullptr);
    }
    SendMessageW(hWnd, WM_ENABLE, bEnable, 0);
    InvalidateRect(hWnd, nullptr, TRUE);
    return wasDisabled;
}

extern "C" BOOL WINAPI IsWindowEnabled(HWND hWnd)
{
    UserGuard hold(UserLock());
    std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd);
    return window && (window->style & WS_DISABLED) == 0;
}

extern "C" SHORT WINAPI GetKeyState(int nVirtKey)
{
    return input::keysDown[static_cast<size_t>(nVirtKey) & 0xFF] ? static_cast<SHORT>(0x8000) : SHORT{0};
}

extern "C" HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName)
{
    auto classMatches = [&](const std::u16string &name) {
        if (lpClassName == nullptr) {
            return true;
        }
        std::u16string_view wanted(lpClassName);
        return std::equal(wanted.begin(), wanted.end(), name.begin(), name.end(), [](char16_t a, char16_t b) {
            auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
            return fold(a) == fold(b);
        });
    };
    // The process's own top-level windows first, in z-order, hidden ones included.
    {
        UserGuard hold(UserLock());
        for (HWND handle : WindowTable::Process().TopLevel(false)) {
            std::shared_ptr<user32::Window> window = WindowTable::Process().Find(handle);
            if (window && !window->destroying && (lpWindowName == nullptr || window->text == lpWindowName) &&
                classMatches(window->windowClass->name)) {
                return handle;
            }
        }
    }
    // Then every other program's, as the window manager lists them.
    auto *connection = user32::x11::Connection::Get();
    if (connection == nullptr) {
        return Fail(ERROR_FILE_NOT_FOUND, HWND{nullptr});
    }
    ::Display *display = connection->Display();
    std::string title = lpWindowName != nullptr ? win32::Utf8(lpWindowName) : std::string();
    std::string className = lpClassName != nullptr ? win32::Utf8(lpClassName) : std::string();
    user32::x11::DisplayLock lock(*connection);
    auto clients =
        input::WindowProperty(display, connection->Root(), connection->Intern("_NET_CLIENT_LIST"), XA_WINDOW);
    const Atom utf8 = connection->Intern("UTF8_STRING");
    const long ownPid = getpid();
    for (unsigned long xid : clients.value_or(std::vector<unsigned long>{})) {
        auto pid = input::WindowProperty(display, xid, connection->Intern("_NET_WM_PID"), XA_CARDINAL);
        if (pid && !pid->empty() && static_cast<long>((*pid)[0]) == ownPid) {
            continue;
        }
        if (lpWindowName != nullptr) {
            auto name = input::Utf8Property(display, xid, connection->Intern("_NET_WM_NAME"), utf8);
            if (!name) {
                name = input::Utf8Property(display, xid, XA_WM_NAME, AnyPropertyType);
            }
            if (!name || *name != title) {
                continue;
            }
        }
        if (lpClassName != nullptr) {
            XClassHint hint{};
            if (!XGetClassHint(display, xid, &hint)) {
                continue;
            }
            bool same = strcasecmp(hint.res_class, className.c_str()) == 0;
            XFree(hint.res_name);
            XFree(hint.res_class);
            if (!same) {
                continue;
            }
        }
        return input::ForeignWindow(xid);
    }
    return Fail(ERROR_FILE_NOT_FOUND, HWND{nullptr});
}
