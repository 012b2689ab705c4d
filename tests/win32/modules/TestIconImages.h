// The images of the test module's icon group, as the generator writes them and the tests expect
// them back: each a pattern that tells its rows, columns and transparency apart.
#pragma once

#include <cstdint>

namespace testicon {

enum class Encoding {
    Dib32Alpha, // 32 bits with an alpha channel
    Dib32Mask,  // 32 bits, alpha all zero: the AND mask decides
    Dib8,       // a 256-colour palette and the AND mask
    Dib4,       // a 16-colour palette and the AND mask
    Png,        // a PNG image with alpha
};

struct Image {
    int size;
    int bitsPerPixel;
    Encoding encoding;
};

// In the group's order, which is the RT_ICON ids' order from 1.
inline constexpr Image kImages[] = {
    {16, 4, Encoding::Dib4}, {16, 32, Encoding::Dib32Alpha}, {32, 32, Encoding::Dib32Mask},
    {48, 8, Encoding::Dib8}, {256, 32, Encoding::Png},
};
inline constexpr int kImageCount = sizeof(kImages) / sizeof(kImages[0]);

constexpr uint32_t Argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b)
{
    return a << 24 | r << 16 | g << 8 | b;
}

// The palette entry `index` of the palette images (opaque; the palette stores no alpha).
constexpr uint32_t PaletteColour(int index)
{
    const auto i = static_cast<uint32_t>(index);
    return Argb(0xFF, (i * 37) & 0xFF, (i * 91) & 0xFF, 255 - (i & 0xFF));
}

constexpr int PaletteIndex(const Image &image, int x, int y)
{
    return image.bitsPerPixel == 4 ? (x + 2 * y) % 16 : (x * 5 + y * 3) % 256;
}

// Whether the AND mask makes the pixel transparent (the images that use one).
constexpr bool Masked(const Image &image, int x, int y)
{
    return image.encoding == Encoding::Dib32Mask ? y >= image.size - 4 : x < 2 || (x + y) % 7 == 0;
}

// The pixel at column x of row y (0 is the top), as a decoder must give it back: 0xAARRGGBB,
// straight alpha, a transparent pixel of the masked images as 0.
constexpr uint32_t Pixel(const Image &image, int x, int y)
{
    const auto ux = static_cast<uint32_t>(x);
    const auto uy = static_cast<uint32_t>(y);
    switch (image.encoding) {
    case Encoding::Dib32Alpha: return Argb(255 - uy * 15, ux * 16, uy * 16, 0x40);
    case Encoding::Dib32Mask: return Masked(image, x, y) ? 0 : Argb(0xFF, ux * 8, uy * 8, 0x80);
    case Encoding::Dib8:
    case Encoding::Dib4: return Masked(image, x, y) ? 0 : PaletteColour(PaletteIndex(image, x, y));
    case Encoding::Png: return Argb(255 - ux / 2, uy, 255 - ux, 0x20);
    }
    return 0;
}

} // namespace testicon
