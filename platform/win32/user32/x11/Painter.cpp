#include "Painter.h"

#include "../WindowKind.h"
#include "../frame/Frame.h"
#include "Surfaces.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>

#include <vector>

namespace user32::x11 {
namespace {

XftColor XftOf(Color color)
{
    XftColor xft{};
    xft.pixel = color;
    xft.color.red = static_cast<unsigned short>(((color >> 16) & 0xFF) * 257);
    xft.color.green = static_cast<unsigned short>(((color >> 8) & 0xFF) * 257);
    xft.color.blue = static_cast<unsigned short>((color & 0xFF) * 257);
    xft.color.alpha = 0xFFFF;
    return xft;
}

} // namespace

Painter::Painter(HWND handle, bool wholeWindow)
{
    Connection *connection = Connection::Get();
    if (connection == nullptr) {
        return;
    }
    UserGuard hold(UserLock());
    Surface *surface = SurfaceOf(handle);
    std::shared_ptr<Window> window = WindowTable::Process().Find(handle);
    if (surface == nullptr || !window) {
        return;
    }
    display_ = connection->Display();
    xid_ = surface->xid;
    draw_ = surface->draw;
    width_ = window->rect.right - window->rect.left;
    height_ = window->rect.bottom - window->rect.top;
    if (!wholeWindow) {
        frame::Insets insets = frame::InsetsFor(window->style, window->exStyle, IsChildWindow(*window));
        originX_ = insets.left;
        originY_ = insets.top;
        width_ -= insets.left + insets.right;
        height_ -= insets.top + insets.bottom;
    }
    DisplayLock lock(*connection);
    gc_ = XCreateGC(display_, xid_, 0, nullptr);
}

Painter::~Painter()
{
    if (draw_ != nullptr) {
        XLockDisplay(display_);
        XFreeGC(display_, gc_);
        XFlush(display_);
        XUnlockDisplay(display_);
    }
}

void Painter::Fill(const RECT &rect, Color color)
{
    if (draw_ == nullptr || rect.right <= rect.left || rect.bottom <= rect.top) {
        return;
    }
    XftColor xft = XftOf(color);
    XLockDisplay(display_);
    XftDrawRect(draw_, &xft, originX_ + rect.left, originY_ + rect.top, static_cast<unsigned>(rect.right - rect.left),
                static_cast<unsigned>(rect.bottom - rect.top));
    XUnlockDisplay(display_);
}

void Painter::Frame(const RECT &rect, Color color)
{
    Fill({rect.left, rect.top, rect.right, rect.top + 1}, color);
    Fill({rect.left, rect.bottom - 1, rect.right, rect.bottom}, color);
    Fill({rect.left, rect.top + 1, rect.left + 1, rect.bottom - 1}, color);
    Fill({rect.right - 1, rect.top + 1, rect.right, rect.bottom - 1}, color);
}

void Painter::Line(int x0, int y0, int x1, int y1, Color color, int width)
{
    if (draw_ == nullptr) {
        return;
    }
    XLockDisplay(display_);
    XSetForeground(display_, gc_, color);
    XSetLineAttributes(display_, gc_, static_cast<unsigned>(width), LineSolid, CapButt, JoinMiter);
    XDrawLine(display_, xid_, gc_, originX_ + x0, originY_ + y0, originX_ + x1, originY_ + y1);
    XUnlockDisplay(display_);
}

void Painter::DottedFrame(const RECT &rect, Color color)
{
    if (draw_ == nullptr) {
        return;
    }
    std::vector<XPoint> points;
    auto add = [&](int x, int y) {
        if (((x + y) & 1) == 0) {
            points.push_back({static_cast<short>(originX_ + x), static_cast<short>(originY_ + y)});
        }
    };
    for (int x = rect.left; x < rect.right; ++x) {
        add(x, rect.top);
        add(x, rect.bottom - 1);
    }
    for (int y = rect.top + 1; y < rect.bottom - 1; ++y) {
        add(rect.left, y);
        add(rect.right - 1, y);
    }
    XLockDisplay(display_);
    XSetForeground(display_, gc_, color);
    XDrawPoints(display_, xid_, gc_, points.data(), static_cast<int>(points.size()), CoordModeOrigin);
    XUnlockDisplay(display_);
}

void Painter::Text(const Font &font, std::u16string_view text, int x, int y, Color color, const RECT &clip)
{
    if (draw_ == nullptr || text.empty()) {
        return;
    }
    std::vector<FcChar32> points = CodePoints(text);
    XftColor xft = XftOf(color);
    XRectangle area{static_cast<short>(originX_ + clip.left), static_cast<short>(originY_ + clip.top),
                    static_cast<unsigned short>(std::max<LONG>(0, clip.right - clip.left)),
                    static_cast<unsigned short>(std::max<LONG>(0, clip.bottom - clip.top))};
    XLockDisplay(display_);
    XftDrawSetClipRectangles(draw_, 0, 0, &area, 1);
    XftDrawString32(draw_, &xft, font.Xft(), originX_ + x, originY_ + y + font.Ascent(), points.data(),
                    static_cast<int>(points.size()));
    XftDrawSetClip(draw_, nullptr);
    XUnlockDisplay(display_);
}

void Painter::Image(const uint32_t *pixels, int width, int height, int x, int y)
{
    if (draw_ == nullptr || width <= 0 || height <= 0) {
        return;
    }
    // Render wants premultiplied alpha.
    std::vector<uint32_t> premultiplied(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (size_t i = 0; i < premultiplied.size(); ++i) {
        uint32_t p = pixels[i];
        uint32_t a = p >> 24;
        auto scale = [a](uint32_t c) { return (c * a + 127) / 255; };
        premultiplied[i] =
            (a << 24) | (scale((p >> 16) & 0xFF) << 16) | (scale((p >> 8) & 0xFF) << 8) | scale(p & 0xFF);
    }
    XLockDisplay(display_);
    XRenderPictFormat *format = XRenderFindStandardFormat(display_, PictStandardARGB32);
    Pixmap pixmap = XCreatePixmap(display_, xid_, static_cast<unsigned>(width), static_cast<unsigned>(height), 32);
    XImage *image = XCreateImage(display_, nullptr, 32, ZPixmap, 0, reinterpret_cast<char *>(premultiplied.data()),
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    GC gc = XCreateGC(display_, pixmap, 0, nullptr);
    XPutImage(display_, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    image->data = nullptr; // the vector owns the pixels
    XDestroyImage(image);
    XFreeGC(display_, gc);
    Picture source = XRenderCreatePicture(display_, pixmap, format, 0, nullptr);
    XRenderComposite(display_, PictOpOver, source, None, XftDrawPicture(draw_), 0, 0, 0, 0, originX_ + x, originY_ + y,
                     static_cast<unsigned>(width), static_cast<unsigned>(height));
    XRenderFreePicture(display_, source);
    XFreePixmap(display_, pixmap);
    XUnlockDisplay(display_);
}

std::shared_ptr<const Font> FontOf(HWND window)
{
    Connection *connection = Connection::Get();
    if (connection == nullptr) {
        return nullptr;
    }
    {
        UserGuard hold(UserLock());
        if (Surface *surface = SurfaceOf(window); surface != nullptr && surface->font != nullptr) {
            // The cache keeps every font for the process; this is a share of it.
            return Font::Open(*connection, surface->font->Request());
        }
    }
    return Font::Open(*connection, {u"MS Shell Dlg", PointsToPixels(8), 400, false});
}

void Painter::Flush()
{
    if (draw_ != nullptr) {
        XLockDisplay(display_);
        XFlush(display_);
        XUnlockDisplay(display_);
    }
}

} // namespace user32::x11
