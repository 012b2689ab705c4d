// Fonts through Xft and fontconfig, named and measured as GDI names and measures them: a face
// name, an em height in pixels (a LOGFONT's negative lfHeight), a weight and italic; ascent and
// descent as TEXTMETRIC gives them. The system's dialog faces ("MS Shell Dlg" and its kin) are
// resolved by fontconfig to the substitute configured here.
#pragma once

#include "Connection.h"

#include <X11/Xft/Xft.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace user32::x11 {

// Dots per inch of the (system-DPI aware) display, as the system reports it by default.
inline constexpr int kDpi = 96;

// A font's point size in pixels of em height: MulDiv(points, 96, 72), rounded as MulDiv does.
int PointsToPixels(int points);

struct FontRequest {
    std::u16string face;
    int pixelHeight = 0; // em height
    int weight = 400;    // FW_NORMAL; 700 is bold
    bool italic = false;

    bool operator==(const FontRequest &) const = default;
};

class Font {
public:
    // The font that fontconfig gives for `request`, opened once per process and kept.
    static std::shared_ptr<const Font> Open(const Connection &connection, const FontRequest &request);

    XftFont *Xft() const { return font_; }
    // TEXTMETRIC's tmAscent, tmDescent and tmHeight: from the font's Windows metrics when it has
    // them (rounded as GDI rounds), else from its horizontal header.
    int Ascent() const { return ascent_; }
    int Descent() const { return descent_; }
    int Height() const { return ascent_ + descent_; }
    // The advance of `text` in pixels, as GetTextExtentPoint32W measures it.
    int TextWidth(std::u16string_view text) const;
    // The family fontconfig chose.
    const std::string &Family() const { return family_; }
    const FontRequest &Request() const { return request_; }

    Font(const Connection &connection, XftFont *font, FontRequest request);

private:
    const Connection &connection_;
    XftFont *font_;
    FontRequest request_;
    int ascent_ = 0;
    int descent_ = 0;
    std::string family_;
};

// The dialog manager's base units for a template font: the average character width (the width
// of the 52 Latin letters, averaged and rounded as the system does) and the character height.
struct DialogBaseUnits {
    int cx = 0;
    int cy = 0;
};
DialogBaseUnits BaseUnitsOf(const Font &font);

// Code points of UTF-16 text, with unpaired surrogates as U+FFFD.
std::vector<FcChar32> CodePoints(std::u16string_view text);

} // namespace user32::x11
