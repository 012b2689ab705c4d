// Static text: left-aligned (wrapped at word breaks), centred or right-aligned, or one line
// without wrapping; grey while disabled.
#include "SystemClasses.h"
#include "Text.h"

#include "../x11/Painter.h"

namespace user32::controls {
namespace {

namespace theme = x11::theme;

void Paint(HWND window)
{
    x11::Painter painter(window);
    auto font = x11::FontOf(window);
    if (!painter.Valid() || !font) {
        return;
    }
    int w = painter.Width(), h = painter.Height();
    painter.Fill({0, 0, w, h}, theme::kFace);
    DWORD style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
    std::u16string text = TextOf(window);
    if ((style & SS_NOPREFIX) == 0) {
        text = WithoutMnemonic(text);
    }
    DWORD type = style & SS_TYPEMASK;
    x11::Color color = IsWindowEnabled(window) ? theme::kText : theme::kDisabledText;
    std::vector<std::u16string> lines;
    if (type == SS_LEFTNOWORDWRAP || type == SS_SIMPLE) {
        lines.push_back(text);
    } else {
        lines = WrapLines(*font, text, w);
    }
    int y = 0;
    for (const std::u16string &line : lines) {
        int width = font->TextWidth(line);
        int x = type == SS_CENTER ? (w - width) / 2 : type == SS_RIGHT ? w - width : 0;
        painter.Text(*font, line, x, y, color, {0, 0, w, h});
        y += font->Height();
    }
    painter.Flush();
}

} // namespace

LRESULT CALLBACK StaticProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_PAINT: Paint(window); return 0;
    case WM_GETDLGCODE: return DLGC_STATIC;
    case WM_ENABLE: InvalidateRect(window, nullptr, FALSE); return 0;
    case WM_NCHITTEST: return HTTRANSPARENT;
    default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace user32::controls
