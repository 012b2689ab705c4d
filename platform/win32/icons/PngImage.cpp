#include "PngImage.h"

#include <png.h>

#include <cstring>

namespace win32 {

namespace {

constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The reader's state, freed on every way out.
class PngReader {
public:
    PngReader() { image_.version = PNG_IMAGE_VERSION; }
    ~PngReader() { png_image_free(&image_); }
    PngReader(const PngReader &) = delete;
    PngReader &operator=(const PngReader &) = delete;

    png_image &Image() { return image_; }

private:
    png_image image_{};
};

} // namespace

bool IsPng(std::span<const std::byte> image)
{
    return image.size() >= sizeof(kSignature) && std::memcmp(image.data(), kSignature, sizeof(kSignature)) == 0;
}

std::optional<IconBitmap> DecodePng(std::span<const std::byte> image)
{
    PngReader reader;
    png_image &png = reader.Image();
    if (png_image_begin_read_from_memory(&png, image.data(), image.size()) == 0 || png.width == 0 || png.height == 0 ||
        png.width > kLargestIconImage || png.height > kLargestIconImage) {
        return std::nullopt;
    }
    // B, G, R, A in memory: 0xAARRGGBB read as one little-endian word.
    png.format = PNG_FORMAT_BGRA;
    IconBitmap bitmap{static_cast<int>(png.width), static_cast<int>(png.height),
                      std::vector<uint32_t>(static_cast<size_t>(png.width) * png.height)};
    if (png_image_finish_read(&png, nullptr, bitmap.pixels.data(), 0, nullptr) == 0) {
        return std::nullopt;
    }
    return bitmap;
}

} // namespace win32
