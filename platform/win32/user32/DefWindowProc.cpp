// What a window does with a message its procedure leaves to the system: it keeps its text
// (from creation on), closes by being destroyed, and gives 0 for everything else. A display
// layer adds drawing and the frame here.
#include "Visible.h"
#include "Window.h"

#include <algorithm>

extern "C" LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    using user32::UserGuard;
    using user32::UserLock;
    if (std::optional<LRESULT> shown = user32::visible::DefaultProcedure(hWnd, Msg, wParam, lParam)) {
        return *shown;
    }
    switch (Msg) {
    case WM_NCCREATE: {
        const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lParam);
        // A name that is a resource ordinal (a control's image) is no text.
        if (create != nullptr && create->lpszName != nullptr &&
            (reinterpret_cast<ULONG_PTR>(create->lpszName) >> 16) != 0) {
            UserGuard hold(UserLock());
            if (std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd)) {
                window->text = create->lpszName;
            }
        }
        return TRUE;
    }
    case WM_SETTEXT: {
        {
            UserGuard hold(UserLock());
            std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd);
            if (!window) {
                return FALSE;
            }
            auto text = reinterpret_cast<LPCWSTR>(lParam);
            window->text = text != nullptr ? text : u"";
        }
        user32::visible::TextChanged(hWnd);
        return TRUE;
    }
    case WM_GETTEXT: {
        auto buffer = reinterpret_cast<LPWSTR>(lParam);
        if (buffer == nullptr || wParam == 0) {
            return 0;
        }
        UserGuard hold(UserLock());
        std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd);
        if (!window) {
            buffer[0] = u'\0';
            return 0;
        }
        size_t copied = std::min<size_t>(window->text.size(), wParam - 1);
        std::char_traits<char16_t>::copy(buffer, window->text.data(), copied);
        buffer[copied] = u'\0';
        return static_cast<LRESULT>(copied);
    }
    case WM_GETTEXTLENGTH: {
        UserGuard hold(UserLock());
        std::shared_ptr<user32::Window> window = user32::WindowOf(hWnd);
        return window ? static_cast<LRESULT>(window->text.size()) : 0;
    }
    case WM_CLOSE: DestroyWindow(hWnd); return 0;
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == SC_CLOSE) {
            SendMessageW(hWnd, WM_CLOSE, 0, 0);
        }
        return 0;
    default: return 0;
    }
}
