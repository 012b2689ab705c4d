// Window classes and windows as the window manager keeps them. Everything here is under
// UserLock. A window is what a display layer attaches to: its class, styles, rectangle, parent
// and children (in z-order), owner and text are all here, without a screen.
#pragma once

#include "MessageQueue.h"

#include <winuser.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace user32 {

struct WindowClass {
    ATOM atom;
    std::u16string name;
    UINT style;
    WNDPROC procedure;
    int windowExtraBytes;
    HINSTANCE instance;
    HICON icon;
    HICON smallIcon;
    HCURSOR cursor;
    HBRUSH background;
    // A menu named by a string, or by an integer resource id kept as the pointer it came as.
    std::optional<std::u16string> menuName;
    LPCWSTR menuResource;
    std::vector<std::byte> extra;
    size_t windows = 0; // alive, so that the class cannot be unregistered under them
};

struct Window {
    HWND handle = nullptr;
    std::shared_ptr<WindowClass> windowClass;
    std::shared_ptr<MessageQueue> queue; // of the thread that made it
    WNDPROC procedure = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    HINSTANCE instance = nullptr;
    LONG_PTR id = 0; // a child's id; a top-level window's menu
    LONG_PTR userData = 0;
    std::vector<std::byte> extra;
    std::u16string text;
    // As created: in the parent's client area for a child, on the screen otherwise.
    RECT rect{};
    // A child's parent (made with WS_CHILD under it, whatever its style says later), in whose
    // children it is; a top-level window's owner.
    HWND parent = nullptr;
    HWND owner = nullptr;
    bool messageOnly = false;
    std::vector<HWND> children; // top of the z-order first
    bool destroying = false;    // DestroyWindow has begun; the handle stays valid to its end
};

// The process's windows by handle. Handles are 32-bit values, as the system's: a slot in the
// low word and a reuse count in the high one, so a destroyed window's handle stays invalid for
// a long while after its slot is reused.
class WindowTable {
public:
    static constexpr size_t kLimit = 10000;

    static WindowTable &Process();

    // The window's new handle, also stored in it; null when the process has kLimit windows.
    HWND Insert(std::shared_ptr<Window> window);
    std::shared_ptr<Window> Find(HWND handle) const;
    void Erase(HWND handle);
    std::vector<std::shared_ptr<Window>> All() const;
    // The top-level windows in z-order (top first): the desktop's, or the message-only ones.
    std::vector<HWND> &TopLevel(bool messageOnly) { return messageOnly ? messageOnly_ : desktop_; }

private:
    WindowTable() = default;

    struct Slot {
        std::shared_ptr<Window> window;
        uint16_t uses = 0;
    };
    std::vector<Slot> slots_;
    std::vector<size_t> free_;
    std::vector<HWND> desktop_;
    std::vector<HWND> messageOnly_;
};

// The window behind `handle`; null with ERROR_INVALID_WINDOW_HANDLE set when there is none.
std::shared_ptr<Window> WindowOf(HWND handle);
// The list `window` is kept in among its siblings.
std::vector<HWND> &SiblingsOf(const Window &window);
// Whether `window` is `ancestor` itself or one of its descendants.
bool IsSelfOrDescendant(HWND ancestor, HWND window);
// Takes the window and all below it out of the table, without a message: the end of its
// destruction, or of its thread. What waits for it in its queue goes with it.
void Unlink(HWND handle);

// The class a window of `instance` is made from: the module's own of that name, else a global
// one. `nameOrAtom` is a string or MAKEINTATOM.
std::shared_ptr<WindowClass> FindClass(LPCWSTR nameOrAtom, HINSTANCE instance);

} // namespace user32
