// One RT_ICON image: a PNG image, or a DIB as icon files hold it: a BITMAPINFOHEADER whose
// height counts both masks, the colour table for 8 bits per pixel or fewer, the colour (XOR)
// rows and the 1-bit transparency (AND) rows, each row padded to 4 bytes and the bottom row first.
// A 32-bit image with any alpha carries its transparency in the alpha channel; otherwise a
// set AND bit makes its pixel transparent.
#include "PngImage.h"

#include <bit>
#include <cstring>

namespace win32 {

namespace {

static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");

constexpr size_t kInfoHeader = 40; // BITMAPINFOHEADER; later versions only add fields after it
constexpr DWORD kUncompressed = 0; // BI_RGB

template <typename Value>
Value Read(std::span<const std::byte> bytes, size_t offset)
{
    Value value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

size_t Stride(size_t width, size_t bits)
{
    return (width * bits + 31) / 32 * 4;
}

uint32_t Opaque(uint32_t rgb)
{
    return 0xFF000000u | (rgb & 0x00FFFFFFu);
}

std::optional<IconBitmap> DecodeDib(std::span<const std::byte> image)
{
    if (image.size() < kInfoHeader) {
        return std::nullopt;
    }
    const DWORD headerSize = Read<DWORD>(image, 0);
    const LONG width = Read<LONG>(image, 4);
    const LONG doubleHeight = Read<LONG>(image, 8);
    const WORD planes = Read<WORD>(image, 12);
    const WORD bits = Read<WORD>(image, 14);
    const DWORD compression = Read<DWORD>(image, 16);
    const DWORD coloursUsed = Read<DWORD>(image, 32);
    if (headerSize < kInfoHeader || headerSize > image.size() || width <= 0 || width > kLargestIconImage ||
        doubleHeight <= 0 || doubleHeight > 2 * kLargestIconImage || planes != 1 || compression != kUncompressed) {
        return std::nullopt;
    }
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        return std::nullopt;
    }
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(doubleHeight) / 2;
    if (h == 0) {
        return std::nullopt;
    }
    const size_t paletteEntries = bits <= 8 ? (coloursUsed != 0 ? coloursUsed : size_t{1} << bits) : coloursUsed;
    if (bits <= 8 && paletteEntries > (size_t{1} << bits)) {
        return std::nullopt;
    }
    // The bounds: a colour count claimed by a damaged header is checked like the rest.
    const size_t remaining = image.size() - headerSize;
    if (paletteEntries > remaining / 4) {
        return std::nullopt;
    }
    const size_t paletteAt = headerSize;
    const size_t colourAt = paletteAt + paletteEntries * 4;
    const size_t colourStride = Stride(w, bits);
    const size_t maskStride = Stride(w, 1);
    if ((image.size() - colourAt) / colourStride < h) {
        return std::nullopt;
    }
    const size_t maskAt = colourAt + colourStride * h;
    // A 32-bit image may leave its mask out (its alpha says everything); a part of one is damage.
    const bool hasMask = (image.size() - maskAt) / maskStride >= h;
    if (!hasMask && (bits != 32 || image.size() != maskAt)) {
        return std::nullopt;
    }

    IconBitmap bitmap{static_cast<int>(w), static_cast<int>(h), std::vector<uint32_t>(w * h)};
    bool anyAlpha = false;
    for (size_t row = 0; row < h; ++row) {
        const size_t from = colourAt + (h - 1 - row) * colourStride;
        for (size_t x = 0; x < w; ++x) {
            uint32_t pixel = 0;
            if (bits == 32) {
                pixel = Read<uint32_t>(image, from + x * 4);
                anyAlpha = anyAlpha || (pixel >> 24) != 0;
            } else if (bits == 24) {
                const size_t at = from + x * 3;
                pixel = Opaque(std::to_integer<uint32_t>(image[at]) | std::to_integer<uint32_t>(image[at + 1]) << 8 |
                               std::to_integer<uint32_t>(image[at + 2]) << 16);
            } else if (bits == 16) {
                // 5 bits each of red, green and blue, widened to 8 by repeating the top bits.
                const uint32_t packed = Read<WORD>(image, from + x * 2);
                const auto widen = [](uint32_t five) { return (five << 3) | (five >> 2); };
                pixel = Opaque(widen(packed & 0x1F) | widen((packed >> 5) & 0x1F) << 8 |
                               widen((packed >> 10) & 0x1F) << 16);
            } else {
                const size_t bitAt = x * bits;
                const unsigned byte = std::to_integer<unsigned>(image[from + bitAt / 8]);
                const size_t index = (byte >> (8 - bits - bitAt % 8)) & ((1u << bits) - 1);
                if (index >= paletteEntries) {
                    return std::nullopt;
                }
                pixel = Opaque(Read<uint32_t>(image, paletteAt + index * 4));
            }
            bitmap.pixels[row * w + x] = pixel;
        }
    }
    if (bits == 32 && anyAlpha) {
        return bitmap;
    }
    for (size_t row = 0; row < h; ++row) {
        const size_t from = maskAt + (h - 1 - row) * maskStride;
        for (size_t x = 0; x < w; ++x) {
            const bool transparent =
                hasMask && ((std::to_integer<unsigned>(image[from + x / 8]) >> (7 - x % 8)) & 1) != 0;
            uint32_t &pixel = bitmap.pixels[row * w + x];
            pixel = transparent ? 0 : Opaque(pixel);
        }
    }
    return bitmap;
}

} // namespace

std::optional<IconBitmap> DecodeIconImage(std::span<const std::byte> image)
{
    return IsPng(image) ? DecodePng(image) : DecodeDib(image);
}

} // namespace win32
