#include "Fonts.h"

#include <win32/Text.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

namespace user32::x11 {
namespace {

// The dialog faces of the system, and what stands in for them here: DejaVu Sans (Debian's
// fonts-dejavu-core) is always installed with the platform.
constexpr char kSubstitutes[] = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <alias binding="same"><family>MS Shell Dlg</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias binding="same"><family>MS Shell Dlg 2</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias binding="same"><family>MS Sans Serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias binding="same"><family>Microsoft Sans Serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias binding="same"><family>Tahoma</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias binding="same"><family>Segoe UI</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias binding="same"><family>System</family><prefer><family>DejaVu Sans</family></prefer></alias>
</fontconfig>
)";

void LoadSubstitutes()
{
    FcInit();
    if (!FcConfigParseAndLoadFromMemory(FcConfigGetCurrent(), reinterpret_cast<const FcChar8 *>(kSubstitutes),
                                        FcTrue)) {
        std::fprintf(stderr, "user32: fontconfig refused the dialog font substitutes; dialogs use its default font\n");
    }
}

int FontconfigWeight(int weight)
{
    if (weight >= 700) {
        return FC_WEIGHT_BOLD;
    }
    if (weight >= 600) {
        return FC_WEIGHT_DEMIBOLD;
    }
    if (weight >= 500) {
        return FC_WEIGHT_MEDIUM;
    }
    return FC_WEIGHT_REGULAR; // 0 (FW_DONTCARE) included
}

struct CachedFont {
    FontRequest request;
    std::shared_ptr<const Font> font;
};

} // namespace

int PointsToPixels(int points)
{
    // MulDiv rounds half away from zero.
    return (points * kDpi + 36) / 72;
}

std::vector<FcChar32> CodePoints(std::u16string_view text)
{
    std::vector<FcChar32> points;
    points.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            points.push_back(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            points.push_back(0xFFFD);
        } else {
            points.push_back(unit);
        }
    }
    return points;
}

Font::Font(const Connection &connection, XftFont *font, FontRequest request)
    : connection_(connection), font_(font), request_(std::move(request))
{
    ascent_ = font->ascent;
    descent_ = font->descent;
    FcChar8 *family = nullptr;
    if (FcPatternGetString(font->pattern, FC_FAMILY, 0, &family) == FcResultMatch) {
        family_ = reinterpret_cast<const char *>(family);
    }
    // GDI takes the Windows ascent and descent of the OS/2 table, each rounded to pixels.
    if (FT_Face face = XftLockFace(font)) {
        auto *os2 = static_cast<TT_OS2 *>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        if (os2 != nullptr && os2->version != 0xFFFF && face->units_per_EM != 0) {
            double scale = static_cast<double>(face->size->metrics.y_ppem) / face->units_per_EM;
            ascent_ = static_cast<int>(std::lround(os2->usWinAscent * scale));
            descent_ = static_cast<int>(std::lround(os2->usWinDescent * scale));
        }
        XftUnlockFace(font);
    }
}

std::shared_ptr<const Font> Font::Open(const Connection &connection, const FontRequest &request)
{
    static std::mutex lock;
    static std::vector<CachedFont> cache; // a dialog or two's fonts; kept for the process
    static std::once_flag substitutes;
    std::call_once(substitutes, LoadSubstitutes);

    std::lock_guard guard(lock);
    for (const CachedFont &cached : cache) {
        if (cached.request == request) {
            return cached.font;
        }
    }
    std::string family = win32::Utf8(request.face);
    DisplayLock displayLock(connection);
    XftFont *font = XftFontOpen(connection.Display(), connection.Screen(), XFT_FAMILY, XftTypeString, family.c_str(),
                                XFT_PIXEL_SIZE, XftTypeDouble, static_cast<double>(request.pixelHeight), XFT_WEIGHT,
                                XftTypeInteger, FontconfigWeight(request.weight), XFT_SLANT, XftTypeInteger,
                                request.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN, XFT_ANTIALIAS, XftTypeBool, FcTrue,
                                FC_HINTING, XftTypeBool, FcTrue, FC_HINT_STYLE, XftTypeInteger, FC_HINT_SLIGHT,
                                XFT_RGBA, XftTypeInteger, FC_RGBA_NONE, nullptr);
    if (font == nullptr) {
        return nullptr;
    }
    auto opened = std::make_shared<const Font>(connection, font, request);
    cache.push_back({request, opened});
    return opened;
}

int Font::TextWidth(std::u16string_view text) const
{
    std::vector<FcChar32> points = CodePoints(text);
    XGlyphInfo extents{};
    DisplayLock displayLock(connection_);
    XftTextExtents32(connection_.Display(), font_, points.data(), static_cast<int>(points.size()), &extents);
    return extents.xOff;
}

DialogBaseUnits BaseUnitsOf(const Font &font)
{
    int width = font.TextWidth(u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    return {(width / 26 + 1) / 2, font.Height()};
}

} // namespace user32::x11
