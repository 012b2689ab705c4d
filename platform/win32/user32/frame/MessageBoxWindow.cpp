// The message box on a display: a modal dialog the system writes a template for, sized to its
// text (wrapped at a third of the screen's width) and its buttons, centred over its owner or
// the work area, with the first (or MB_DEFBUTTONn's) button as the default. Escape and the close
// box answer IDCANCEL when the box has a Cancel button, and the one button of a box that has
// only one.
#include "../Visible.h"

#include "../controls/Text.h"
#include "../dialogs/Dialogs.h"
#include "../dialogs/TemplateWriter.h"
#include "../x11/Fonts.h"

#include <win32/DialogTemplate.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace user32::visible {
namespace {

struct Button {
    int id;
    const char16_t *text;
};

struct Buttons {
    std::array<Button, 3> buttons;
    int count;
};

constexpr Buttons kButtons[] = {
    {{{{IDOK, u"OK"}}}, 1},
    {{{{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}}}, 2},
    {{{{IDABORT, u"&Abort"}, {IDRETRY, u"&Retry"}, {IDIGNORE, u"&Ignore"}}}, 3},
    {{{{IDYES, u"&Yes"}, {IDNO, u"&No"}, {IDCANCEL, u"Cancel"}}}, 3},
    {{{{IDYES, u"&Yes"}, {IDNO, u"&No"}}}, 2},
    {{{{IDRETRY, u"&Retry"}, {IDCANCEL, u"Cancel"}}}, 2},
    {{{{IDCANCEL, u"Cancel"}, {IDTRYAGAIN, u"&Try Again"}, {IDCONTINUE, u"&Continue"}}}, 3},
};

struct Box {
    const Buttons *buttons;
    int defaultId;
    bool topmost;
};

INT_PTR CALLBACK BoxProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: {
        const auto *box = reinterpret_cast<const Box *>(lParam);
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        SendMessageW(window, DM_SETDEFID, static_cast<WPARAM>(box->defaultId), 0);
        if (box->topmost) {
            SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        }
        SetFocus(GetDlgItem(window, box->defaultId));
        return FALSE; // the focus is set
    }
    case WM_COMMAND: {
        const auto *box = reinterpret_cast<const Box *>(GetWindowLongPtrW(window, DWLP_USER));
        int id = LOWORD(wParam);
        if (HIWORD(wParam) != BN_CLICKED || box == nullptr) {
            return FALSE;
        }
        for (int i = 0; i < box->buttons->count; ++i) {
            if (box->buttons->buttons[static_cast<size_t>(i)].id == id) {
                EndDialog(window, id);
                return TRUE;
            }
        }
        if (id == IDCANCEL && box->buttons->count == 1) {
            EndDialog(window, box->buttons->buttons[0].id);
        }
        return TRUE;
    }
    default: return FALSE;
    }
}

int ToDialogUnits(int pixels, int unit, int divisor)
{
    return (pixels * divisor + unit - 1) / unit;
}

} // namespace

std::optional<int> MessageBoxWindow(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    x11::Connection *connection = x11::Connection::Get();
    if (connection == nullptr) {
        return std::nullopt;
    }
    const Buttons &buttons = kButtons[type & MB_TYPEMASK];
    auto font = x11::Font::Open(*connection, {u"MS Shell Dlg", x11::PointsToPixels(8), 400, false});
    x11::DialogBaseUnits units = x11::BaseUnitsOf(*font);
    std::u16string_view body = text != nullptr ? text : u"";
    int wrapAt = std::max(200, connection->ScreenWidth() / 3);
    int textWidth = 0;
    std::vector<std::u16string> lines = controls::WrapLines(*font, body, wrapAt);
    for (const std::u16string &line : lines) {
        textWidth = std::max(textWidth, font->TextWidth(line));
    }
    constexpr int kMargin = 10, kGap = 4, kButtonWidth = 50, kButtonHeight = 14;
    int textCx = ToDialogUnits(textWidth, units.cx, 4) + 2;
    int textCy = ToDialogUnits(static_cast<int>(lines.size()) * font->Height(), units.cy, 8);
    int buttonsCx = buttons.count * kButtonWidth + (buttons.count - 1) * kGap;
    int cx = std::max({textCx + 2 * kMargin, buttonsCx + 2 * kMargin, 120});
    int buttonY = kMargin + textCy + kMargin;
    int cy = buttonY + kButtonHeight + 7;

    std::u16string_view title = caption != nullptr ? caption : u"Error";
    dialogs::TemplateWriter writer(DS_MODALFRAME | DS_CENTER | DS_NOIDLEMSG | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0,
                                   {cx, cy}, title, 8, u"MS Shell Dlg");
    writer.Add(win32::kStaticClassOrdinal, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT | SS_NOPREFIX,
               {kMargin, kMargin, kMargin + textCx, kMargin + textCy}, 0xFFFF, body);
    auto defaultIndex = static_cast<int>((type & MB_DEFMASK) >> 8);
    if (defaultIndex >= buttons.count) {
        defaultIndex = 0;
    }
    int x = cx - kMargin - buttonsCx;
    for (int i = 0; i < buttons.count; ++i) {
        const Button &button = buttons.buttons[static_cast<size_t>(i)];
        DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == defaultIndex ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) |
                      (i == 0 ? WS_GROUP : 0);
        writer.Add(win32::kButtonClassOrdinal, style, {x, buttonY, x + kButtonWidth, buttonY + kButtonHeight},
                   static_cast<DWORD>(button.id), button.text);
        x += kButtonWidth + kGap;
    }
    Box box{&buttons, buttons.buttons[static_cast<size_t>(defaultIndex)].id,
            (type & (MB_TOPMOST | MB_SYSTEMMODAL)) != 0};
    INT_PTR result =
        DialogBoxIndirectParamW(nullptr, writer.Template(), owner, BoxProcedure, reinterpret_cast<LPARAM>(&box));
    return result > 0 ? static_cast<int>(result) : 0;
}

} // namespace user32::visible
