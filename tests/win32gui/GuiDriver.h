// Real input and outside views for the GUI tests: commands (xdotool, xprop, xwininfo) on the
// test display, bounded waits, and a program run as a child process.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <sys/types.h>

namespace gui_test {

// The exit code of a shell command.
int Shell(const std::string &command);
// What a shell command writes to standard output.
std::string Output(const std::string &command);

// Whether `condition` holds within `timeout`, asked every 20 ms.
bool Eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The X window of the top-level window titled exactly `title` ("" for none).
std::string XidOfTitle(const std::string &title);
// The same, waiting up to 10 s for it to appear.
std::string WaitForTitle(const std::string &title);
// The child window of `parent` named exactly `name`, from the outside view of its tree.
std::string ChildNamed(const std::string &parent, const std::string &name);

// The X window with the keyboard focus, as XidOfTitle gives ids.
std::string KeyboardFocus();
// Whether `xid` gets the keyboard within 10 s and still has it 300 ms later: a window manager
// that has just mapped a window may hand the focus about once more.
bool KeepsKeyboard(const std::string &xid);

struct Point {
    int x = -1;
    int y = -1;
};
// Where the window manager says the window is.
Point Geometry(const std::string &xid);

// A program run with /bin/sh; killed if it is still running when the object goes.
class Child {
public:
    explicit Child(const std::string &command);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Its exit code; -1 if it did not end within 10 s.
    int Wait();

private:
    pid_t pid_ = -1;
};

} // namespace gui_test
