// The process's connection to the X server, opened on the first use of a visible window and
// kept for the life of the process, as the window system's session is. Message-only windows
// never need it. Xlib is made thread-safe before the connection opens: windows of several
// threads share it.
#pragma once

#include <X11/Xlib.h>

#include <mutex>
#include <string>

namespace user32::x11 {

class Connection {
public:
    // The open connection; null, with ERROR_DEVICE_NOT_CONNECTED as the last error, when there
    // is no display (DISPLAY unset, or the server refuses).
    static Connection *Get();
    // Writes to standard error, once, why there is no display, so that a person sees why no
    // window appeared.
    static void ExplainMissing();

    ::Display *Display() const { return display_; }
    int Screen() const { return screen_; }
    ::Window Root() const { return RootWindow(display_, screen_); }
    Visual *ScreenVisual() const { return DefaultVisual(display_, screen_); }
    Colormap ScreenColormap() const { return DefaultColormap(display_, screen_); }
    int Depth() const { return DefaultDepth(display_, screen_); }
    int ScreenWidth() const { return DisplayWidth(display_, screen_); }
    int ScreenHeight() const { return DisplayHeight(display_, screen_); }
    Atom Intern(const char *name) const { return XInternAtom(display_, name, False); }

    // Xlib's own lock, for a sequence of calls that must not interleave with another thread's.
    void Lock() const { XLockDisplay(display_); }
    void Unlock() const { XUnlockDisplay(display_); }

private:
    explicit Connection(::Display *display) : display_(display), screen_(DefaultScreen(display)) {}

    ::Display *display_;
    int screen_;
};

// Holds Xlib's lock for a scope.
class DisplayLock {
public:
    explicit DisplayLock(const Connection &connection) : connection_(connection) { connection_.Lock(); }
    ~DisplayLock() { connection_.Unlock(); }
    DisplayLock(const DisplayLock &) = delete;
    DisplayLock &operator=(const DisplayLock &) = delete;

private:
    const Connection &connection_;
};

} // namespace user32::x11
