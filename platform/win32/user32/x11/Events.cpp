#include "Events.h"

#include "../WindowKind.h"
#include "../frame/Frame.h"
#include "../frame/Input.h"
#include "Surfaces.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <mutex>
#include <thread>

namespace user32::x11 {
namespace {

// The virtual key of an X key; 0 for one the windows here do not use.
WPARAM VirtualKey(KeySym key)
{
    if (key >= XK_a && key <= XK_z) {
        return 'A' + (key - XK_a);
    }
    if (key >= XK_A && key <= XK_Z) {
        return 'A' + (key - XK_A);
    }
    if (key >= XK_0 && key <= XK_9) {
        return '0' + (key - XK_0);
    }
    switch (key) {
    case XK_Tab:
    case XK_ISO_Left_Tab: return VK_TAB;
    case XK_Return:
    case XK_KP_Enter: return VK_RETURN;
    case XK_Escape: return VK_ESCAPE;
    case XK_space: return VK_SPACE;
    case XK_BackSpace: return VK_BACK;
    case XK_Delete: return VK_DELETE;
    case XK_Left: return VK_LEFT;
    case XK_Right: return VK_RIGHT;
    case XK_Up: return VK_UP;
    case XK_Down: return VK_DOWN;
    case XK_Home: return VK_HOME;
    case XK_End: return VK_END;
    case XK_Prior: return VK_PRIOR;
    case XK_Next: return VK_NEXT;
    case XK_F4: return VK_F4;
    case XK_Shift_L:
    case XK_Shift_R: return VK_SHIFT;
    case XK_Control_L:
    case XK_Control_R: return VK_CONTROL;
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L: return VK_MENU;
    default: return 0;
    }
}

// Under UserLock.
void Post(HWND target, UINT message, WPARAM wParam, LPARAM lParam, POINT screen = {})
{
    std::shared_ptr<Window> window = WindowTable::Process().Find(target);
    if (window) {
        window->queue->Post(MSG{target, message, wParam, lParam, TickCount(), screen});
    }
}

bool Disabled(HWND handle)
{
    for (std::shared_ptr<Window> window = WindowTable::Process().Find(handle); window;
         window = WindowTable::Process().Find(window->parent)) {
        if ((window->style & WS_DISABLED) != 0) {
            return true;
        }
        if (!IsChildWindow(*window)) {
            break;
        }
    }
    return false;
}

UINT ButtonMessage(unsigned button, bool down, bool nonClient)
{
    if (button == Button1) {
        return nonClient ? (down ? WM_NCLBUTTONDOWN : WM_NCLBUTTONUP) : (down ? WM_LBUTTONDOWN : WM_LBUTTONUP);
    }
    if (button == Button3) {
        return nonClient ? (down ? WM_NCRBUTTONDOWN : WM_NCRBUTTONUP) : (down ? WM_RBUTTONDOWN : WM_RBUTTONUP);
    }
    return 0;
}

WPARAM MouseKeys(unsigned state)
{
    WPARAM keys = 0;
    if (state & Button1Mask) {
        keys |= MK_LBUTTON;
    }
    if (state & Button3Mask) {
        keys |= MK_RBUTTON;
    }
    if (state & ShiftMask) {
        keys |= MK_SHIFT;
    }
    if (state & ControlMask) {
        keys |= MK_CONTROL;
    }
    return keys;
}

// Under UserLock: a pointer event at `screen` in X window `xid` at `local`.
void Pointer(int type, unsigned button, unsigned state, ::Window xid, POINT local, POINT screen)
{
    HWND target = input::Capture();
    bool captured = target != nullptr;
    if (!captured) {
        target = WindowOfX(xid);
    }
    std::shared_ptr<Window> window = WindowTable::Process().Find(target);
    if (!window) {
        return;
    }
    if (type != MotionNotify && !captured && Disabled(target)) {
        return;
    }
    POINT client = local;
    if (captured || WindowOfX(xid) != target) {
        POINT origin = input::ClientScreenOrigin(target);
        client = {screen.x - origin.x, screen.y - origin.y};
    }
    LPARAM screenParam = MAKELPARAM(screen.x, screen.y);
    // The frame of a top-level window takes what falls on it, unless a window holds the capture.
    if (!captured && !IsChildWindow(*window)) {
        POINT inWindow{screen.x - window->rect.left, screen.y - window->rect.top};
        int hit = frame::HitTest(*window, inWindow);
        if (hit != HTCLIENT) {
            if (type == MotionNotify) {
                Post(target, WM_NCMOUSEMOVE, static_cast<WPARAM>(hit), screenParam, screen);
            } else if (UINT message = ButtonMessage(button, type == ButtonPress, true)) {
                Post(target, message, static_cast<WPARAM>(hit), screenParam, screen);
            }
            return;
        }
        frame::Insets insets = frame::InsetsFor(window->style, window->exStyle, false);
        client = {inWindow.x - insets.left, inWindow.y - insets.top};
    }
    LPARAM clientParam = MAKELPARAM(client.x, client.y);
    if (type == MotionNotify) {
        Post(target, WM_MOUSEMOVE, MouseKeys(state), clientParam, screen);
    } else if (button == Button4 || button == Button5) {
        if (type == ButtonPress) {
            short delta = button == Button4 ? WHEEL_DELTA : -WHEEL_DELTA;
            Post(target, WM_MOUSEWHEEL, MAKEWPARAM(MouseKeys(state), static_cast<WORD>(delta)), screenParam, screen);
        }
    } else if (UINT message = ButtonMessage(button, type == ButtonPress, false)) {
        Post(target, message, MouseKeys(state), clientParam, screen);
    }
}

// Under UserLock: a key pressed or released in top-level X window `xid`.
void Key(const XKeyEvent &event, KeySym symbol)
{
    HWND top = WindowOfX(event.window);
    Surface *surface = top != nullptr ? SurfaceOf(top) : nullptr;
    if (surface == nullptr) {
        return;
    }
    WPARAM key = VirtualKey(symbol);
    if (key == 0) {
        return;
    }
    HWND target = surface->focus != nullptr && WindowTable::Process().Find(surface->focus) ? surface->focus : top;
    bool down = event.type == KeyPress;
    bool alt = (event.state & Mod1Mask) != 0 || key == VK_MENU;
    LPARAM lParam = 1 | (static_cast<LPARAM>(event.keycode & 0xFF) << 16);
    if (alt) {
        lParam |= LPARAM{1} << 29;
    }
    if (!down) {
        lParam |= (LPARAM{1} << 30) | (LPARAM{1} << 31);
    }
    // With Alt held (and for Alt itself) keys are the system's: its menu, Alt+F4.
    UINT message =
        alt && (event.state & ControlMask) == 0 ? (down ? WM_SYSKEYDOWN : WM_SYSKEYUP) : (down ? WM_KEYDOWN : WM_KEYUP);
    Post(target, message, key, lParam);
}

void Run(::Display *display, const Connection &connection)
{
    const Atom protocols = connection.Intern("WM_PROTOCOLS");
    const Atom deleteWindow = connection.Intern("WM_DELETE_WINDOW");
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        KeySym symbol = NoSymbol;
        if (event.type == KeyPress || event.type == KeyRelease) {
            // Without modifiers: Shift+Tab is Tab with Shift held, as the key's virtual key is.
            symbol = XkbKeycodeToKeysym(display, static_cast<KeyCode>(event.xkey.keycode), 0, 0);
        }
        // A real (not synthetic) ConfigureNotify is relative to the window manager's frame.
        POINT configured{event.xconfigure.x, event.xconfigure.y};
        if (event.type == ConfigureNotify && !event.xconfigure.send_event) {
            ::Window child;
            int x = 0, y = 0;
            XTranslateCoordinates(display, event.xconfigure.window, connection.Root(), 0, 0, &x, &y, &child);
            configured = {x, y};
        }

        UserGuard hold(UserLock());
        switch (event.type) {
        case Expose:
            if (event.xexpose.count == 0) {
                if (HWND target = WindowOfX(event.xexpose.window)) {
                    std::shared_ptr<Window> window = WindowTable::Process().Find(target);
                    if (window && !IsChildWindow(*window)) {
                        Post(target, WM_NCPAINT, 1, 0);
                    }
                    Post(target, WM_PAINT, 0, 0);
                }
            }
            break;
        case ButtonPress:
        case ButtonRelease:
            Pointer(event.type, event.xbutton.button, event.xbutton.state, event.xbutton.window,
                    {event.xbutton.x, event.xbutton.y}, {event.xbutton.x_root, event.xbutton.y_root});
            break;
        case MotionNotify:
            Pointer(MotionNotify, 0, event.xmotion.state, event.xmotion.window, {event.xmotion.x, event.xmotion.y},
                    {event.xmotion.x_root, event.xmotion.y_root});
            break;
        case LeaveNotify:
            if (HWND target = WindowOfX(event.xcrossing.window)) {
                Post(target, WM_NCMOUSEMOVE, HTNOWHERE, MAKELPARAM(-1, -1));
            }
            break;
        case KeyPress:
        case KeyRelease: Key(event.xkey, symbol); break;
        case FocusIn:
        case FocusOut:
            if (event.xfocus.detail != NotifyPointer && event.xfocus.detail != NotifyInferior) {
                if (HWND target = WindowOfX(event.xfocus.window)) {
                    bool active = event.type == FocusIn;
                    input::Activated(target, active);
                    Post(target, WM_NCACTIVATE, active, 0);
                    Post(target, WM_ACTIVATE, active ? WA_ACTIVE : WA_INACTIVE, 0);
                }
            }
            break;
        case ConfigureNotify:
            if (HWND target = WindowOfX(event.xconfigure.window)) {
                input::Moved(target, configured, event.xconfigure.width, event.xconfigure.height);
            }
            break;
        case ClientMessage:
            if (event.xclient.message_type == protocols && static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow) {
                if (HWND target = WindowOfX(event.xclient.window)) {
                    Post(target, WM_SYSCOMMAND, SC_CLOSE, 0);
                }
            }
            break;
        default: break;
        }
    }
}

} // namespace

void StartEvents(const Connection &connection)
{
    static std::once_flag started;
    std::call_once(started, [&connection] {
        // Reads for the life of the process; the connection outlives every window.
        std::thread(Run, connection.Display(), std::cref(connection)).detach();
    });
}

} // namespace user32::x11
