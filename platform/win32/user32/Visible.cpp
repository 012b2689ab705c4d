// The visible half's hooks in the message system, and DefWindowProcW's share of the screen.
#include "Visible.h"

#include "WindowKind.h"
#include "controls/SystemClasses.h"
#include "frame/Frame.h"
#include "frame/Input.h"
#include "menus/Menus.h"
#include "x11/Painter.h"
#include "x11/Surfaces.h"

#include <win32/LastError.h>

namespace user32::visible {

bool CanCreate(DWORD style, HWND parent)
{
    controls::RegisterSystemClasses();
    if (parent == HWND_MESSAGE || (style & WS_VISIBLE) == 0 || (style & WS_CHILD) != 0) {
        return true;
    }
    if (x11::Connection::Get() == nullptr) {
        x11::Connection::ExplainMissing();
        return win32::Fail(ERROR_DEVICE_NOT_CONNECTED, false);
    }
    return true;
}

void Attach(HWND window)
{
    UserGuard hold(UserLock());
    x11::CreateSurface(window);
}

void Created(HWND handle)
{
    bool visible;
    {
        UserGuard hold(UserLock());
        std::shared_ptr<Window> window = WindowTable::Process().Find(handle);
        if (!window || x11::SurfaceOf(handle) == nullptr) {
            return;
        }
        x11::NameSurface(handle);
        visible = (window->style & WS_VISIBLE) != 0;
        // ShowWindow shows it, with WM_SHOWWINDOW, as creation with WS_VISIBLE does.
        window->style &= ~static_cast<DWORD>(WS_VISIBLE);
    }
    if (visible) {
        ShowWindow(handle, SW_SHOW);
    }
}

void TextChanged(HWND window)
{
    {
        UserGuard hold(UserLock());
        if (x11::SurfaceOf(window) == nullptr) {
            return;
        }
        x11::NameSurface(window);
    }
    InvalidateRect(window, nullptr, TRUE);
}

void Detach(HWND window)
{
    menus::ForgetWindow(window);
    x11::DestroySurface(window);
}

std::optional<LRESULT> DefaultProcedure(HWND handle, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message >= WM_KEYFIRST && message <= WM_KEYLAST) {
        input::NoteKey(MSG{handle, message, wParam, lParam, 0, {}});
    }
    if (std::optional<LRESULT> framed = frame::FrameProcedure(handle, message, wParam, lParam)) {
        return framed;
    }
    switch (message) {
    case WM_PAINT: {
        x11::Painter painter(handle);
        painter.Fill({0, 0, painter.Width(), painter.Height()}, x11::theme::kFace);
        return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_SETFONT: {
        {
            UserGuard hold(UserLock());
            if (x11::Surface *surface = x11::SurfaceOf(handle)) {
                surface->font = reinterpret_cast<const x11::Font *>(wParam);
            }
        }
        if (lParam) {
            InvalidateRect(handle, nullptr, TRUE);
        }
        return 0;
    }
    case WM_GETFONT: {
        UserGuard hold(UserLock());
        x11::Surface *surface = x11::SurfaceOf(handle);
        return surface != nullptr ? reinterpret_cast<LRESULT>(surface->font) : 0;
    }
    case WM_ACTIVATE:
        if (LOWORD(wParam) != WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus == nullptr || (focus != handle && !IsChild(handle, focus))) {
                SetFocus(handle);
            }
        }
        return 0;
    case WM_SHOWWINDOW:
    case WM_GETDLGCODE:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
    case WM_MOVE:
    case WM_SIZE:
    case WM_ENTERSIZEMOVE:
    case WM_EXITSIZEMOVE: return 0;
    default: return std::nullopt;
    }
}

} // namespace user32::visible
