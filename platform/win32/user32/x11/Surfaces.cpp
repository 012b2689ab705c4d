#include "Surfaces.h"

#include <win32/Text.h>

#include "../WindowKind.h"
#include "../frame/Frame.h"
#include "Events.h"
#include "Fonts.h"
#include "Theme.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <map>

namespace user32::x11 {
namespace {

struct Table {
    std::map<HWND, std::unique_ptr<Surface>> byWindow;
    std::map<::Window, HWND> byX;
};

Table &Surfaces()
{
    static auto *const table = new Table; // kept for the process, as the connection is
    return *table;
}

constexpr long kTopLevelEvents = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                                 KeyReleaseMask | StructureNotifyMask | FocusChangeMask | LeaveWindowMask;
constexpr long kChildEvents = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask;

void SetUtf8Property(::Display *display, ::Window xid, Atom property, const std::string &value)
{
    XChangeProperty(display, xid, property, XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(value.data()), static_cast<int>(value.size()));
}

// Where the window's X window stands in its X parent.
RECT XRect(const Window &window)
{
    RECT rect = window.rect;
    if (IsChildWindow(window)) {
        POINT origin = ClientOrigin(window.parent);
        rect = {rect.left + origin.x, rect.top + origin.y, rect.right + origin.x, rect.bottom + origin.y};
    }
    return rect;
}

unsigned Extent(LONG from, LONG to)
{
    return static_cast<unsigned>(std::max<LONG>(1, to - from));
}

// Top-level windows of fixed size: the window manager is told their place and size are the
// program's, and that they take no decoration of its own.
void DescribeTopLevel(const Connection &connection, const Window &window, ::Window xid)
{
    ::Display *display = connection.Display();
    struct {
        unsigned long flags, functions, decorations;
        long inputMode;
        unsigned long status;
    } motif{2, 0, 0, 0, 0}; // MWM_HINTS_DECORATIONS: none
    Atom motifHints = connection.Intern("_MOTIF_WM_HINTS");
    XChangeProperty(display, xid, motifHints, motifHints, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&motif), 5);

    Atom deleteWindow = connection.Intern("WM_DELETE_WINDOW");
    XSetWMProtocols(display, xid, &deleteWindow, 1);

    XSizeHints *size = XAllocSizeHints();
    size->flags = USPosition | PPosition | PMinSize | PMaxSize;
    size->x = window.rect.left;
    size->y = window.rect.top;
    size->min_width = size->max_width = static_cast<int>(Extent(window.rect.left, window.rect.right));
    size->min_height = size->max_height = static_cast<int>(Extent(window.rect.top, window.rect.bottom));
    XWMHints *hints = XAllocWMHints();
    hints->flags = InputHint | StateHint;
    hints->input = True;
    hints->initial_state = NormalState;
    XClassHint *classHint = XAllocClassHint();
    std::string className = win32::Utf8(window.windowClass->name);
    classHint->res_name = const_cast<char *>("vexlo");
    classHint->res_class = className.data();
    XSetWMProperties(display, xid, nullptr, nullptr, nullptr, 0, size, hints, classHint);
    XFree(size);
    XFree(hints);
    XFree(classHint);

    long pid = getpid();
    XChangeProperty(display, xid, connection.Intern("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&pid), 1);
    Atom type =
        connection.Intern(window.owner != nullptr ? "_NET_WM_WINDOW_TYPE_DIALOG" : "_NET_WM_WINDOW_TYPE_NORMAL");
    XChangeProperty(display, xid, connection.Intern("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&type), 1);
    if (window.owner != nullptr) {
        if (Surface *owner = SurfaceOf(window.owner)) {
            XSetTransientForHint(display, xid, owner->xid);
        }
    }
}

} // namespace

Surface *SurfaceOf(HWND window)
{
    auto found = Surfaces().byWindow.find(window);
    return found != Surfaces().byWindow.end() ? found->second.get() : nullptr;
}

HWND WindowOfX(::Window xid)
{
    auto found = Surfaces().byX.find(xid);
    return found != Surfaces().byX.end() ? found->second : nullptr;
}

POINT ClientOrigin(HWND handle)
{
    std::shared_ptr<Window> window = WindowTable::Process().Find(handle);
    if (!window) {
        return {0, 0};
    }
    frame::Insets insets = frame::InsetsFor(window->style, window->exStyle, IsChildWindow(*window));
    return {insets.left, insets.top};
}

void CreateSurface(HWND handle)
{
    Connection *connection = Connection::Get();
    std::shared_ptr<Window> window = WindowTable::Process().Find(handle);
    if (connection == nullptr || !window || window->messageOnly) {
        return;
    }
    ::Window parent = connection->Root();
    if (IsChildWindow(*window)) {
        Surface *parentSurface = SurfaceOf(window->parent);
        if (parentSurface == nullptr) {
            return;
        }
        parent = parentSurface->xid;
    }
    auto surface = std::make_unique<Surface>();
    surface->handle = handle;
    surface->topLevel = !IsChildWindow(*window);
    surface->popup =
        surface->topLevel && (window->exStyle & WS_EX_TOOLWINDOW) != 0 && (window->style & WS_CAPTION) == 0;

    ::Display *display = connection->Display();
    XSetWindowAttributes attributes{};
    attributes.background_pixel = theme::kFace;
    attributes.event_mask = surface->topLevel ? kTopLevelEvents : kChildEvents;
    attributes.override_redirect = surface->popup ? True : False;
    attributes.bit_gravity = NorthWestGravity;
    RECT rect = XRect(*window);
    DisplayLock lock(*connection);
    surface->xid = XCreateWindow(display, parent, rect.left, rect.top, Extent(rect.left, rect.right),
                                 Extent(rect.top, rect.bottom), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWBackPixel | CWEventMask | CWOverrideRedirect | CWBitGravity, &attributes);
    surface->draw = XftDrawCreate(display, surface->xid, connection->ScreenVisual(), connection->ScreenColormap());
    if (surface->topLevel && !surface->popup) {
        DescribeTopLevel(*connection, *window, surface->xid);
    } else if (surface->popup) {
        // Pop-ups carry their class, so that a program outside can tell a menu from a list.
        std::string className = win32::Utf8(window->windowClass->name);
        XClassHint classHint{const_cast<char *>("vexlo"), className.data()};
        XSetClassHint(display, surface->xid, &classHint);
    }
    Surfaces().byX[surface->xid] = handle;
    Surfaces().byWindow[handle] = std::move(surface);
    StartEvents(*connection);
}

void DestroySurface(HWND handle)
{
    auto found = Surfaces().byWindow.find(handle);
    if (found == Surfaces().byWindow.end()) {
        return;
    }
    Connection *connection = Connection::Get();
    Surface &surface = *found->second;
    {
        DisplayLock lock(*connection);
        XftDrawDestroy(surface.draw);
        XDestroyWindow(connection->Display(), surface.xid);
        XFlush(connection->Display());
    }
    Surfaces().byX.erase(surface.xid);
    Surfaces().byWindow.erase(found);
}

void PlaceSurface(HWND handle)
{
    Surface *surface = SurfaceOf(handle);
    std::shared_ptr<Window> window = WindowTable::Process().Find(handle);
    if (surface == nullptr || !window) {
        return;
    }
    Connection *connection = Connection::Get();
    RECT rect = XRect(*window);
    DisplayLock lock(*connection);
    if (surface->topLevel && !surface->popup) {
        // A fixed frame: the window manager keeps the size the program gives.
        XSizeHints *size = XAllocSizeHints();
        size->flags = USPosition | PPosition | PMinSize | PMaxSize;
        size->x = rect.left;
        size->y = rect.top;
        size->min_width = size->max_width = static_cast<int>(Extent(rect.left, rect.right));
        size->min_height = size->max_height = static_cast<int>(Extent(rect.top, rect.bottom));
        XSetWMNormalHints(connection->Display(), surface->xid, size);
        XFree(size);
    }
    XMoveResizeWindow(connection->Display(), surface->xid, rect.left, rect.top, Extent(rect.left, rect.right),
                      Extent(rect.top, rect.bottom));
    XFlush(connection->Display());
}

void MapSurface(HWND handle, bool visible)
{
    Surface *surface = SurfaceOf(handle);
    if (surface == nullptr || surface->mapped == visible) {
        return;
    }
    Connection *connection = Connection::Get();
    DisplayLock lock(*connection);
    if (visible) {
        XMapWindow(connection->Display(), surface->xid);
        if (surface->popup) {
            XRaiseWindow(connection->Display(), surface->xid);
        }
    } else {
        XUnmapWindow(connection->Display(), surface->xid);
    }
    surface->mapped = visible;
    XFlush(connection->Display());
}

void NameSurface(HWND handle)
{
    Surface *surface = SurfaceOf(handle);
    std::shared_ptr<Window> window = WindowTable::Process().Find(handle);
    if (surface == nullptr || !window) {
        return;
    }
    Connection *connection = Connection::Get();
    std::string name = win32::Utf8(window->text);
    DisplayLock lock(*connection);
    SetUtf8Property(connection->Display(), surface->xid, connection->Intern("_NET_WM_NAME"), name);
    SetUtf8Property(connection->Display(), surface->xid, XA_WM_NAME, name);
    XFlush(connection->Display());
}

void SetAbove(HWND handle, bool above)
{
    Surface *surface = SurfaceOf(handle);
    if (surface == nullptr || !surface->topLevel) {
        return;
    }
    Connection *connection = Connection::Get();
    ::Display *display = connection->Display();
    Atom state = connection->Intern("_NET_WM_STATE");
    Atom aboveAtom = connection->Intern("_NET_WM_STATE_ABOVE");
    DisplayLock lock(*connection);
    if (!surface->mapped) {
        // Read by the window manager when the window is mapped.
        if (above) {
            XChangeProperty(display, surface->xid, state, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char *>(&aboveAtom), 1);
        } else {
            XDeleteProperty(display, surface->xid, state);
        }
    } else {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = surface->xid;
        event.xclient.message_type = state;
        event.xclient.format = 32;
        event.xclient.data.l[0] = above ? 1 : 0; // _NET_WM_STATE_ADD, _REMOVE
        event.xclient.data.l[1] = static_cast<long>(aboveAtom);
        event.xclient.data.l[3] = 1; // from a normal application
        XSendEvent(display, connection->Root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }
    XFlush(display);
}

void SetSurfaceIcon(HWND handle, int width, int height, const uint32_t *pixels)
{
    Surface *surface = SurfaceOf(handle);
    if (surface == nullptr || !surface->topLevel) {
        return;
    }
    Connection *connection = Connection::Get();
    DisplayLock lock(*connection);
    Atom icon = connection->Intern("_NET_WM_ICON");
    if (pixels == nullptr) {
        XDeleteProperty(connection->Display(), surface->xid, icon);
    } else {
        // Format 32 properties are longs on the client side.
        std::vector<long> data;
        data.reserve(2 + static_cast<size_t>(width) * static_cast<size_t>(height));
        data.push_back(width);
        data.push_back(height);
        for (int i = 0; i < width * height; ++i) {
            data.push_back(static_cast<long>(pixels[i]));
        }
        XChangeProperty(connection->Display(), surface->xid, icon, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(data.data()), static_cast<int>(data.size()));
    }
    XFlush(connection->Display());
}

void PostPaint(HWND handle)
{
    UserGuard hold(UserLock());
    std::shared_ptr<Window> window = WindowTable::Process().Find(handle);
    if (!window || SurfaceOf(handle) == nullptr) {
        return;
    }
    if (!IsChildWindow(*window)) {
        window->queue->Post(MSG{handle, WM_NCPAINT, 1, 0, TickCount(), {}});
    }
    window->queue->Post(MSG{handle, WM_PAINT, 0, 0, TickCount(), {}});
}

} // namespace user32::x11
