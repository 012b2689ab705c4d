// Draws the control panel's icon and writes it as an .ico file: make-app-icon <file.ico>.
//
// The mark: a rounded square in the product's deep blue, lighter towards the top, carrying a
// white "V" of two round-capped strokes. Every image is
// drawn from the same shapes at its own size (16 by 16 samples per pixel), so small sizes stay
// sharp instead of being shrunk from a large one. 32-bit images keep the coverage as alpha;
// 8- and 4-bit ones use a palette of background shades blended towards white, and the mask
// for transparency.
#include "IconFile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <vector>

namespace {

using iconfile::Bytes;
using iconfile::Stride;

struct Image {
    int size;
    int bitsPerPixel;
};

// The thirteen images of the program's icon group.
constexpr std::array<Image, 13> kImages{{
    {16, 32},
    {20, 32},
    {24, 32},
    {32, 32},
    {40, 32},
    {48, 32},
    {64, 32},
    {256, 32},
    {16, 8},
    {32, 8},
    {48, 8},
    {16, 4},
    {32, 4},
}};

struct Colour {
    double r, g, b;
};

constexpr Colour kTop{0.22, 0.36, 0.92};
constexpr Colour kBottom{0.07, 0.13, 0.45};
constexpr Colour kWhite{1.0, 1.0, 1.0};

Colour Mix(Colour a, Colour b, double t)
{
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Coordinates in the unit square, y downwards.
bool InsideRoundedSquare(double x, double y)
{
    constexpr double inset = 0.03;
    constexpr double radius = 0.2;
    const double cx = std::clamp(x, inset + radius, 1.0 - inset - radius);
    const double cy = std::clamp(y, inset + radius, 1.0 - inset - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius && x >= inset && x <= 1.0 - inset &&
           y >= inset && y <= 1.0 - inset;
}

double DistanceToSegment(double x, double y, double ax, double ay, double bx, double by)
{
    const double dx = bx - ax;
    const double dy = by - ay;
    const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    const double px = ax + t * dx - x;
    const double py = ay + t * dy - y;
    return std::sqrt(px * px + py * py);
}

// The mark: a "V", two round-capped strokes meeting at the bottom.
bool InsideMark(double x, double y, double halfWidth)
{
    constexpr double leftX = 0.28, leftY = 0.28;
    constexpr double bottomX = 0.5, bottomY = 0.72;
    constexpr double rightX = 0.72, rightY = 0.28;
    return DistanceToSegment(x, y, leftX, leftY, bottomX, bottomY) <= halfWidth ||
           DistanceToSegment(x, y, bottomX, bottomY, rightX, rightY) <= halfWidth;
}

// What one pixel holds: how much of it the square covers, how much of that is the mark, and
// the background's shade (0 at the top, 1 at the bottom).
struct Sample {
    double cover;
    double mark;
    double shade;
};

Sample SamplePixel(int size, int px, int py)
{
    constexpr int kSamples = 16;
    // Thin strokes vanish at 16 pixels; keep them at least about two pixels wide.
    const double halfWidth = std::max(0.085, 1.1 / size);
    int inside = 0;
    int mark = 0;
    for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
            const double x = (px + (sx + 0.5) / kSamples) / size;
            const double y = (py + (sy + 0.5) / kSamples) / size;
            if (InsideRoundedSquare(x, y)) {
                ++inside;
                mark += InsideMark(x, y, halfWidth) ? 1 : 0;
            }
        }
    }
    const double cover = static_cast<double>(inside) / (kSamples * kSamples);
    return {cover, inside == 0 ? 0.0 : static_cast<double>(mark) / inside, (py + 0.5) / size};
}

Colour PixelColour(const Sample &sample)
{
    return Mix(Mix(kTop, kBottom, sample.shade), kWhite, sample.mark);
}

unsigned char Channel(double value)
{
    return static_cast<unsigned char>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

// A palette of `shades` background shades, each blended towards white in `levels` steps.
struct Palette {
    int shades;
    int levels;

    Colour At(int index) const
    {
        const double shade = shades == 1 ? 0.5 : static_cast<double>(index / levels) / (shades - 1);
        const double level = static_cast<double>(index % levels) / (levels - 1);
        return Mix(Mix(kTop, kBottom, shade), kWhite, level);
    }
    int IndexOf(const Sample &sample) const
    {
        const int shade = static_cast<int>(std::lround(sample.shade * (shades - 1)));
        const int level = static_cast<int>(std::lround(sample.mark * (levels - 1)));
        return shade * levels + level;
    }
};

Palette PaletteFor(int bits)
{
    return bits == 8 ? Palette{16, 16} : Palette{4, 4};
}

// A DIB as icon files hold it: header (height counting both masks), palette, colour rows and
// mask rows, bottom row first.
Bytes Dib(const Image &image)
{
    const int size = image.size;
    const int bits = image.bitsPerPixel;
    const bool indexed = bits <= 8;
    const Palette palette = PaletteFor(bits);
    const size_t colourStride = Stride(size, bits);
    const size_t maskStride = Stride(size, 1);

    Bytes out;
    iconfile::PutDibHeader(out, size, bits);
    if (indexed) {
        for (int i = 0; i < (1 << bits); ++i) {
            const Colour colour = palette.At(std::min(i, palette.shades * palette.levels - 1));
            out.push_back(Channel(colour.b));
            out.push_back(Channel(colour.g));
            out.push_back(Channel(colour.r));
            out.push_back(0);
        }
    }
    std::vector<Sample> samples;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            samples.push_back(SamplePixel(size, x, y));
        }
    }
    const auto at = [&](int x, int y) -> const Sample & { return samples[static_cast<size_t>(y * size + x)]; };

    for (int y = size - 1; y >= 0; --y) {
        Bytes row(colourStride, 0);
        for (int x = 0; x < size; ++x) {
            const Sample &sample = at(x, y);
            if (indexed) {
                const int index = palette.IndexOf(sample);
                const int bit = x * bits;
                row[static_cast<size_t>(bit / 8)] |= static_cast<unsigned char>(index << (8 - bits - bit % 8));
            } else {
                // Premultiplied nowhere: the colour as it is, its coverage as alpha.
                const Colour colour = PixelColour(sample);
                unsigned char *pixel = &row[static_cast<size_t>(x * 4)];
                pixel[0] = Channel(colour.b);
                pixel[1] = Channel(colour.g);
                pixel[2] = Channel(colour.r);
                pixel[3] = Channel(sample.cover);
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    // The mask: transparent where the square covers less than half of the pixel.
    for (int y = size - 1; y >= 0; --y) {
        Bytes row(maskStride, 0);
        for (int x = 0; x < size; ++x) {
            if (at(x, y).cover < 0.5) {
                row[static_cast<size_t>(x / 8)] |= static_cast<unsigned char>(0x80 >> (x % 8));
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: make-app-icon <file.ico>\n";
        return 2;
    }
    std::vector<iconfile::Entry> entries;
    for (const Image &image : kImages) {
        entries.push_back({image.size, image.bitsPerPixel, Dib(image)});
    }
    std::string error;
    if (!iconfile::WriteIconFile(argv[1], entries, error)) {
        std::cerr << "make-app-icon: " << error << '\n';
        return 1;
    }
    return 0;
}
