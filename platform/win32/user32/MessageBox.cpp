// The message box without a display: its caption and text go to standard error, and it is
// answered at once with its default button (IDOK for the plain box), as pressing Enter would.
#include "Visible.h"

#include <win32/Text.h>

#include <winuser.h>

#include <cstdio>
#include <iterator>
#include <string>

namespace {

// The buttons of each MB_ type, left to right.
struct Buttons {
    int ids[3];
    int count;
};

constexpr Buttons kButtons[] = {
    {{IDOK}, 1},                             // MB_OK
    {{IDOK, IDCANCEL}, 2},                   // MB_OKCANCEL
    {{IDABORT, IDRETRY, IDIGNORE}, 3},       // MB_ABORTRETRYIGNORE
    {{IDYES, IDNO, IDCANCEL}, 3},            // MB_YESNOCANCEL
    {{IDYES, IDNO}, 2},                      // MB_YESNO
    {{IDRETRY, IDCANCEL}, 2},                // MB_RETRYCANCEL
    {{IDCANCEL, IDTRYAGAIN, IDCONTINUE}, 3}, // MB_CANCELTRYCONTINUE
};

} // namespace

extern "C" int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType)
{
    const UINT type = uType & MB_TYPEMASK;
    if (type >= std::size(kButtons)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (std::optional<int> shown = user32::visible::MessageBoxWindow(hWnd, lpText, lpCaption, uType)) {
        return *shown;
    }
    std::fprintf(stderr, "%s: %s\n", lpCaption != nullptr ? win32::Utf8(lpCaption).c_str() : "Error",
                 win32::Utf8(lpText != nullptr ? lpText : u"").c_str());
    std::fflush(stderr);
    const Buttons &buttons = kButtons[type];
    // A default button past the last is the first, as on the system.
    auto defaultButton = static_cast<int>((uType & MB_DEFMASK) >> 8);
    return buttons.ids[defaultButton < buttons.count ? defaultButton : 0];
}
