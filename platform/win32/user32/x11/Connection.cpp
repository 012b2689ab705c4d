#include "Connection.h"

#include <winbase.h>
#include <winerror.h>

#include <cstdio>
#include <cstdlib>

namespace user32::x11 {
namespace {

// A request on a window that another process or the window manager has just destroyed is not
// a reason to end the program, as Xlib's own handler would.
int IgnoreError(::Display *, XErrorEvent *) { return 0; }

} // namespace

Connection *Connection::Get() {
    // Opened once; a process without a display stays without one.
    static Connection *const connection = []() -> Connection * {
        XInitThreads();
        const char *name = std::getenv("DISPLAY");
        if (name == nullptr || *name == '\0') {
            std::fprintf(stderr, "user32: no display (DISPLAY is not set); windows cannot be shown. "
                                 "Run the program in an X session or set DISPLAY.\n");
            return nullptr;
        }
        ::Display *display = XOpenDisplay(name);
        if (display == nullptr) {
            std::fprintf(stderr, "user32: cannot open display \"%s\"; windows cannot be shown. "
                                 "Check that the X server runs and accepts this user.\n", name);
            return nullptr;
        }
        XSetErrorHandler(IgnoreError);
        return new Connection(display);   // kept until the process ends
    }();
    if (connection == nullptr) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    }
    return connection;
}

} // namespace user32::x11
