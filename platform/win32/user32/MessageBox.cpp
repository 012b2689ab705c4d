// The message box without a display: its caption and text go to standard error, and it is
// answered at once with its default button (IDOK for the plain box), as pressing Enter would.
#include "Visible.h"

#include <winuser.h>

#include <cstdio>
#include <iterator>
#include <string>

namespace {

// UTF-8 for the terminal; a lone surrogate becomes U+FFFD.
std::string Utf8(LPCWSTR text)
{
    std::string out;
    for (; text != nullptr && *text != u'\0'; ++text) {
        char32_t code = *text;
        if (code >= 0xD800 && code <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (char32_t{text[1]} - 0xDC00);
            ++text;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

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
    std::fprintf(stderr, "%s: %s\n", lpCaption != nullptr ? Utf8(lpCaption).c_str() : "Error", Utf8(lpText).c_str());
    std::fflush(stderr);
    const Buttons &buttons = kButtons[type];
    // A default button past the last is the first, as on the system.
    auto defaultButton = static_cast<int>((uType & MB_DEFMASK) >> 8);
    return buttons.ids[defaultButton < buttons.count ? defaultButton : 0];
}
