// A window's life: CreateWindowExW and DestroyWindow with the messages the system sends on the
// way, in its order.
//
// Creation: WM_NCCREATE (a refusal ends it with WM_NCDESTROY), WM_CREATE (-1 ends it with the
// whole destruction), then WM_PARENTNOTIFY to the parents. Destruction: WM_PARENTNOTIFY to the
// parents, the owned windows of the thread destroyed, WM_DESTROY to the window and then to its
// children as each starts to go, WM_NCDESTROY to the children first and the window last; after
// that the handle is invalid and what was posted to the window is gone.
#include "Visible.h"
#include "Window.h"

#include <win32/LastError.h>

#include <new>

namespace user32 {

namespace {

// Without a screen there is no default place or size: the display puts a window where it likes.
int Given(int value)
{
    return value == CW_USEDEFAULT ? 0 : value;
}

// The top-level window above `window`, which owns what is made with `window` as its owner.
std::shared_ptr<Window> TopLevelOf(std::shared_ptr<Window> window)
{
    while (window->parent != nullptr) {
        window = WindowTable::Process().Find(window->parent);
    }
    return window;
}

// WM_PARENTNOTIFY with `event` (WM_CREATE or WM_DESTROY) to each parent up the chain, as long
// as the window on the way does not decline it with WS_EX_NOPARENTNOTIFY.
void NotifyParents(HWND handle, UINT event)
{
    std::vector<HWND> parents;
    LONG_PTR id = 0;
    {
        UserGuard hold(UserLock());
        std::shared_ptr<Window> current = WindowTable::Process().Find(handle);
        id = current ? current->id : 0;
        while (current && current->parent != nullptr && (current->exStyle & WS_EX_NOPARENTNOTIFY) == 0) {
            parents.push_back(current->parent);
            current = WindowTable::Process().Find(current->parent);
        }
    }
    for (HWND parent : parents) {
        SendMessageW(parent, WM_PARENTNOTIFY, MAKEWPARAM(event, id), reinterpret_cast<LPARAM>(handle));
    }
}

std::vector<HWND> ChildrenOf(HWND handle)
{
    UserGuard hold(UserLock());
    std::shared_ptr<Window> window = WindowTable::Process().Find(handle);
    return window ? window->children : std::vector<HWND>();
}

void SendDestroy(HWND handle)
{
    SendMessageW(handle, WM_DESTROY, 0, 0);
    for (HWND child : ChildrenOf(handle)) {
        {
            UserGuard hold(UserLock());
            std::shared_ptr<Window> window = WindowTable::Process().Find(child);
            // Gone already, or on its way out through a DestroyWindow of its own.
            if (!window || window->destroying) {
                continue;
            }
            window->destroying = true;
        }
        SendDestroy(child);
    }
}

void Finish(HWND handle)
{
    for (HWND child : ChildrenOf(handle)) {
        Finish(child);
    }
    SendMessageW(handle, WM_NCDESTROY, 0, 0);
    UserGuard hold(UserLock());
    Unlink(handle);
}

// The new window in the table, with its place among its siblings; null with
// the last error set.
HWND Insert(const std::shared_ptr<Window> &window)
{
    WindowTable &table = WindowTable::Process();
    HWND handle = table.Insert(window);
    if (handle == nullptr) {
        return win32::Fail(ERROR_NO_MORE_USER_HANDLES, HWND{nullptr});
    }
    std::vector<HWND> &siblings = SiblingsOf(*window);
    // Children stack in the order they are made (the dialog manager's tab order); a new
    // top-level window comes to the top.
    if (window->parent != nullptr) {
        siblings.push_back(handle);
    } else {
        siblings.insert(siblings.begin(), handle);
    }
    ++window->windowClass->windows;
    return handle;
}

} // namespace

} // namespace user32

using user32::UserGuard;
using user32::UserLock;
using user32::Window;
using user32::WindowTable;
using win32::Fail;

extern "C" HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                                       int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                                       HINSTANCE hInstance, LPVOID lpParam)
{
    if (lpClassName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, HWND{nullptr});
    }
    std::shared_ptr<user32::MessageQueue> queue = user32::MessageQueue::Current();
    if (!queue) {
        return nullptr;
    }
    if (!user32::visible::CanCreate(dwStyle, hWndParent)) {
        return nullptr;
    }
    auto window = std::make_shared<Window>();
    HWND handle;
    {
        UserGuard hold(UserLock());
        window->windowClass = user32::FindClass(lpClassName, hInstance);
        if (!window->windowClass) {
            return Fail(ERROR_CANNOT_FIND_WND_CLASS, HWND{nullptr});
        }
        window->messageOnly = hWndParent == HWND_MESSAGE;
        if (hWndParent != nullptr && !window->messageOnly) {
            std::shared_ptr<Window> parent = user32::WindowOf(hWndParent);
            if (!parent) {
                return nullptr;
            }
            if (parent->destroying) {
                // It would be left out of the destruction that has begun.
                return Fail(ERROR_INVALID_WINDOW_HANDLE, HWND{nullptr});
            }
            if ((dwStyle & WS_CHILD) != 0) {
                window->parent = hWndParent;
                window->messageOnly = parent->messageOnly;
            } else {
                window->owner = user32::TopLevelOf(parent)->handle;
            }
        } else if ((dwStyle & WS_CHILD) != 0 && !window->messageOnly) {
            return Fail(ERROR_TLW_WITH_WSCHILD, HWND{nullptr});
        }
        try {
            window->extra.resize(static_cast<size_t>(window->windowClass->windowExtraBytes));
        } catch (const std::bad_alloc &) {
            return Fail(ERROR_NOT_ENOUGH_MEMORY, HWND{nullptr});
        }
        window->queue = queue;
        window->procedure = window->windowClass->procedure;
        window->style = dwStyle;
        window->exStyle = dwExStyle;
        window->instance = hInstance;
        window->id = reinterpret_cast<LONG_PTR>(hMenu);
        int x = user32::Given(X);
        int y = user32::Given(Y);
        window->rect = RECT{x, y, static_cast<LONG>(int64_t{x} + user32::Given(nWidth)),
                            static_cast<LONG>(int64_t{y} + user32::Given(nHeight))};
        handle = user32::Insert(window);
        if (handle == nullptr) {
            return nullptr;
        }
    }

    user32::visible::Attach(handle);
    CREATESTRUCTW create{
        lpParam,      hInstance,   hMenu,    hWndParent, nHeight, nWidth, Y, X, static_cast<LONG>(dwStyle),
        lpWindowName, lpClassName, dwExStyle};
    if (!SendMessageW(handle, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create))) {
        user32::Finish(handle);
        return nullptr;
    }
    if (SendMessageW(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(handle);
        return nullptr;
    }
    user32::visible::Created(handle);
    user32::NotifyParents(handle, WM_CREATE);
    // Its own procedure may have destroyed it meanwhile.
    return IsWindow(handle) ? handle : nullptr;
}

extern "C" BOOL WINAPI DestroyWindow(HWND hWnd)
{
    std::vector<HWND> owned;
    {
        UserGuard hold(UserLock());
        std::shared_ptr<Window> window = user32::WindowOf(hWnd);
        if (!window) {
            return FALSE;
        }
        if (window->queue->ThreadId() != GetCurrentThreadId()) {
            return Fail(ERROR_ACCESS_DENIED, FALSE);
        }
        if (window->destroying) {
            return TRUE;
        }
        window->destroying = true;
        for (const std::shared_ptr<Window> &other : WindowTable::Process().All()) {
            if (other->owner != hWnd) {
                continue;
            }
            // Another thread's windows are that thread's to destroy: they only lose their owner.
            if (other->queue == window->queue) {
                owned.push_back(other->handle);
            } else {
                other->owner = nullptr;
            }
        }
    }
    user32::NotifyParents(hWnd, WM_DESTROY);
    for (HWND each : owned) {
        DestroyWindow(each);
    }
    user32::SendDestroy(hWnd);
    user32::Finish(hWnd);
    return TRUE;
}
