#include "Connection.h"

#include <winbase.h>
#include <winerror.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace user32::x11 {
namespace {

// Why there is no display, told once to the first caller that needs to show a window.
std::string &Missing()
{
    static auto *const reason = new std::string;
    return *reason;
}

// A request on a window that another process or the window manager has just destroyed is not
// a reason to end the program, as Xlib's own handler would.
int IgnoreError(::Display *, XErrorEvent *)
{
    return 0;
}

} // namespace

Connection *Connection::Get()
{
    // Opened once; a process without a display stays without one.
    static Connection *const connection = []() -> Connection * {
        const char *name = std::getenv("DISPLAY");
        if (name == nullptr || *name == '\0') {
            Missing() = "no display (DISPLAY is not set); windows cannot be shown. Run the program in an X session or "
                        "set DISPLAY.";
            return nullptr;
        }
        XInitThreads();
        ::Display *display = XOpenDisplay(name);
        if (display == nullptr) {
            Missing() = std::string("cannot open display \"") + name +
                        "\"; windows cannot be shown. Check that the X server runs and accepts this user.";
            return nullptr;
        }
        XSetErrorHandler(IgnoreError);
        return new Connection(display); // kept until the process ends
    }();
    if (connection == nullptr) {
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    }
    return connection;
}

void Connection::ExplainMissing()
{
    static std::once_flag told;
    if (Get() == nullptr) {
        std::call_once(told, [] { std::fprintf(stderr, "user32: %s\n", Missing().c_str()); });
    }
}

} // namespace user32::x11
