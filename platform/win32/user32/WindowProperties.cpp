// What a window is and where it stands: its values by index, its place in the tree of windows,
// its thread and its text. Any thread of the process may ask about any window.
#include "Window.h"

#include <win32/LastError.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace user32 {

namespace {

// A window's value at `index`, `width` bytes wide (a LONG_PTR or, for the 32-bit functions, a
// LONG): one of the GWL_ fields or the window's extra bytes at that offset. `write` replaces it;
// the value before is returned. Nothing, with the last error set, for an index the window has
// not at that width or a value it cannot take.
std::optional<LONG_PTR> WindowValue(Window &window, int index, size_t width, const LONG_PTR *write)
{
    const bool wide = width == sizeof(LONG_PTR);
    auto field = [&](auto &member) -> LONG_PTR {
        // The 32-bit styles come back sign-extended, as through the 32-bit call.
        LONG_PTR old = std::is_same_v<std::remove_reference_t<decltype(member)>, DWORD>
                           ? static_cast<LONG_PTR>(static_cast<LONG>(member))
                           : static_cast<LONG_PTR>(member);
        if (write != nullptr) {
            member = static_cast<std::remove_reference_t<decltype(member)>>(*write);
        }
        return old;
    };
    switch (index) {
    case GWL_STYLE: return field(window.style);
    case GWL_EXSTYLE: return field(window.exStyle);
    case GWLP_ID: return field(window.id);
    case GWLP_USERDATA: return field(window.userData);
    case GWLP_WNDPROC:
        if (!wide) {
            break;
        }
        if (write != nullptr && *write == 0) {
            return win32::Fail(ERROR_INVALID_PARAMETER, std::optional<LONG_PTR>());
        }
        {
            auto old = reinterpret_cast<LONG_PTR>(window.procedure);
            if (write != nullptr) {
                window.procedure = reinterpret_cast<WNDPROC>(*write);
            }
            return old;
        }
    case GWLP_HINSTANCE:
        if (!wide) {
            break;
        }
        {
            auto old = reinterpret_cast<LONG_PTR>(window.instance);
            if (write != nullptr) {
                window.instance = reinterpret_cast<HINSTANCE>(*write);
            }
            return old;
        }
    case GWLP_HWNDPARENT: {
        if (!wide) {
            break;
        }
        auto old = reinterpret_cast<LONG_PTR>(window.parent != nullptr ? window.parent : window.owner);
        if (write == nullptr) {
            return old;
        }
        // Sets the owner of a top-level window; a child changes its parent only with SetParent.
        auto newOwner = reinterpret_cast<HWND>(*write);
        if (window.parent != nullptr) {
            return win32::Fail(ERROR_INVALID_PARAMETER, std::optional<LONG_PTR>());
        }
        std::shared_ptr<Window> owner;
        if (newOwner != nullptr && !(owner = WindowOf(newOwner))) {
            return std::nullopt;
        }
        while (owner && owner->parent != nullptr) {
            owner = WindowTable::Process().Find(owner->parent);
        }
        window.owner = owner ? owner->handle : nullptr;
        return old;
    }
    default:
        if (index >= 0 && static_cast<size_t>(index) + width <= window.extra.size()) {
            std::byte *at = window.extra.data() + index;
            LONG_PTR old = 0;
            if (wide) {
                std::memcpy(&old, at, sizeof(old));
            } else {
                LONG narrow;
                std::memcpy(&narrow, at, sizeof(narrow));
                old = narrow;
            }
            if (write != nullptr) {
                LONG narrow = static_cast<LONG>(*write);
                std::memcpy(at, wide ? static_cast<const void *>(write) : &narrow, width);
            }
            return old;
        }
        break;
    }
    return win32::Fail(ERROR_INVALID_INDEX, std::optional<LONG_PTR>());
}

LONG_PTR WindowLong(HWND handle, int index, size_t width, const LONG_PTR *write)
{
    UserGuard hold(UserLock());
    std::shared_ptr<Window> window = WindowOf(handle);
    return window ? WindowValue(*window, index, width, write).value_or(0) : 0;
}

} // namespace

} // namespace user32

using user32::UserGuard;
using user32::UserLock;
using user32::Window;
using user32::WindowTable;
using win32::Fail;

extern "C" BOOL WINAPI IsWindow(HWND hWnd)
{
    UserGuard hold(UserLock());
    return WindowTable::Process().Find(hWnd) ? TRUE : FALSE;
}

extern "C" BOOL WINAPI IsChild(HWND hWndParent, HWND hWnd)
{
    UserGuard hold(UserLock());
    return hWnd != hWndParent && user32::IsSelfOrDescendant(hWndParent, hWnd) ? TRUE : FALSE;
}

// A child's parent, or a pop-up window's owner; null for other windows.
extern "C" HWND WINAPI GetParent(HWND hWnd)
{
    UserGuard hold(UserLock());
    std::shared_ptr<Window> window = user32::WindowOf(hWnd);
    if (!window) {
        return nullptr;
    }
    if (window->parent != nullptr) {
        return window->parent;
    }
    return (window->style & WS_POPUP) != 0 ? window->owner : nullptr;
}

extern "C" HWND WINAPI GetWindow(HWND hWnd, UINT uCmd)
{
    UserGuard hold(UserLock());
    std::shared_ptr<Window> window = user32::WindowOf(hWnd);
    if (!window) {
        return nullptr;
    }
    const std::vector<HWND> &siblings = user32::SiblingsOf(*window);
    auto self = std::find(siblings.begin(), siblings.end(), hWnd);
    switch (uCmd) {
    case GW_CHILD: return window->children.empty() ? nullptr : window->children.front();
    case GW_OWNER: return window->owner;
    case GW_HWNDFIRST: return siblings.front();
    case GW_HWNDLAST: return siblings.back();
    case GW_HWNDNEXT: return self + 1 != siblings.end() ? *(self + 1) : nullptr;
    case GW_HWNDPREV: return self != siblings.begin() ? *(self - 1) : nullptr;
    default: return Fail(ERROR_INVALID_PARAMETER, HWND{nullptr});
    }
}

extern "C" DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId)
{
    UserGuard hold(UserLock());
    std::shared_ptr<Window> window = user32::WindowOf(hWnd);
    if (!window) {
        return 0;
    }
    if (lpdwProcessId != nullptr) {
        *lpdwProcessId = GetCurrentProcessId();
    }
    return window->queue->ThreadId();
}

extern "C" LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex)
{
    return user32::WindowLong(hWnd, nIndex, sizeof(LONG_PTR), nullptr);
}

extern "C" LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    return user32::WindowLong(hWnd, nIndex, sizeof(LONG_PTR), &dwNewLong);
}

extern "C" LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex)
{
    return static_cast<LONG>(user32::WindowLong(hWnd, nIndex, sizeof(LONG), nullptr));
}

extern "C" LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong)
{
    LONG_PTR value = dwNewLong;
    return static_cast<LONG>(user32::WindowLong(hWnd, nIndex, sizeof(LONG), &value));
}

// The text goes through the window's procedure, which may keep it its own way.
extern "C" BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString)
{
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) != 0 ? TRUE : FALSE;
}

extern "C" int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount)
{
    if (lpString == nullptr || nMaxCount <= 0) {
        return Fail(ERROR_INVALID_PARAMETER, 0);
    }
    lpString[0] = u'\0';
    return static_cast<int>(
        SendMessageW(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

extern "C" int WINAPI GetWindowTextLengthW(HWND hWnd)
{
    return static_cast<int>(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0));
}
