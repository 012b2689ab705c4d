// Drawing into one window, in its client coordinates (or, for the frame, in the coordinates of
// the whole window), with the operations the controls and the frame need: fills, lines, dotted
// focus rectangles, text in a font with clipping, and icons with their transparency.
#pragma once

#include "Fonts.h"
#include "Theme.h"

#include <windef.h>

#include <cstdint>
#include <string_view>

namespace user32::x11 {

class Painter {
public:
    // Nothing is drawn (Valid() is false) for a window without a surface.
    explicit Painter(HWND window, bool wholeWindow = false);
    ~Painter();
    Painter(const Painter &) = delete;
    Painter &operator=(const Painter &) = delete;

    bool Valid() const { return draw_ != nullptr; }
    // The size of what is drawn on: the client area, or the whole window.
    int Width() const { return width_; }
    int Height() const { return height_; }

    void Fill(const RECT &rect, Color color);
    void Frame(const RECT &rect, Color color); // one pixel inside `rect`
    void Line(int x0, int y0, int x1, int y1, Color color, int width = 1);
    void DottedFrame(const RECT &rect, Color color);
    // `text` with its top-left at x, y, cut off at `clip`.
    void Text(const Font &font, std::u16string_view text, int x, int y, Color color, const RECT &clip);
    // ARGB pixels (straight alpha), rows from the top, drawn at their size.
    void Image(const uint32_t *pixels, int width, int height, int x, int y);
    void Flush();

private:
    ::Display *display_ = nullptr;
    ::Window xid_ = 0;
    XftDraw *draw_ = nullptr;
    GC gc_ = nullptr;
    int originX_ = 0;
    int originY_ = 0;
    int width_ = 0;
    int height_ = 0;
};

// The window's font (WM_SETFONT), or the system's dialog font.
std::shared_ptr<const Font> FontOf(HWND window);

} // namespace user32::x11
