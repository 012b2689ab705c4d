// Writes the test module's icon file (an .ico with the images of TestIconImages.h), which its
// resource script names: make-test-icon <file.ico>.
#include "TestIconImages.h"

#include <IconFile.h>

#include <png.h>

#include <cstdio>
#include <iostream>
#include <vector>

namespace {

using iconfile::Bytes;
using iconfile::Put32;
using iconfile::Stride;

// A DIB as icon files hold it: header (height counting both masks), palette, colour rows and
// mask rows, bottom row first.
Bytes Dib(const testicon::Image &image)
{
    const int size = image.size;
    const int bits = image.bitsPerPixel;
    const bool palette = bits <= 8;
    const size_t colourStride = Stride(size, bits);
    const size_t maskStride = Stride(size, 1);
    Bytes out;
    iconfile::PutDibHeader(out, size, bits);
    if (palette) {
        for (int i = 0; i < (1 << bits); ++i) {
            Put32(out, testicon::PaletteColour(i) & 0x00FFFFFF);
        }
    }
    for (int y = size - 1; y >= 0; --y) {
        Bytes row(colourStride, 0);
        for (int x = 0; x < size; ++x) {
            if (palette) {
                const int index = testicon::PaletteIndex(image, x, y);
                const int bit = x * bits;
                row[static_cast<size_t>(bit / 8)] |= static_cast<unsigned char>(index << (8 - bits - bit % 8));
            } else {
                // The masked 32-bit image keeps its colour under the mask and no alpha at all.
                uint32_t pixel =
                    image.encoding == testicon::Encoding::Dib32Mask
                        ? testicon::Argb(0, static_cast<uint32_t>(x) * 8, static_cast<uint32_t>(y) * 8, 0x80)
                        : testicon::Pixel(image, x, y);
                for (int k = 0; k < 4; ++k) {
                    row[static_cast<size_t>(x * 4 + k)] = static_cast<unsigned char>(pixel >> (8 * k));
                }
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    for (int y = size - 1; y >= 0; --y) {
        Bytes row(maskStride, 0);
        for (int x = 0; x < size; ++x) {
            if (image.encoding != testicon::Encoding::Dib32Alpha && testicon::Masked(image, x, y)) {
                row[static_cast<size_t>(x / 8)] |= static_cast<unsigned char>(0x80 >> (x % 8));
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

Bytes Png(const testicon::Image &image)
{
    std::vector<uint32_t> pixels;
    for (int y = 0; y < image.size; ++y) {
        for (int x = 0; x < image.size; ++x) {
            pixels.push_back(testicon::Pixel(image, x, y));
        }
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.size);
    png.height = static_cast<png_uint_32>(image.size);
    png.format = PNG_FORMAT_BGRA;
    png_alloc_size_t size = 0;
    if (png_image_write_get_memory_size(png, size, 0, pixels.data(), 0, nullptr) == 0) {
        return {};
    }
    Bytes out(size);
    if (png_image_write_to_memory(&png, out.data(), &size, 0, pixels.data(), 0, nullptr) == 0) {
        return {};
    }
    out.resize(size);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: make-test-icon <file.ico>\n";
        return 2;
    }
    std::vector<Bytes> images;
    for (const testicon::Image &image : testicon::kImages) {
        images.push_back(image.encoding == testicon::Encoding::Png ? Png(image) : Dib(image));
        if (images.back().empty()) {
            std::cerr << "make-test-icon: the " << image.size << "-pixel PNG image could not be made\n";
            return 1;
        }
    }
    std::vector<iconfile::Entry> entries;
    for (size_t i = 0; i < images.size(); ++i) {
        entries.push_back({testicon::kImages[i].size, testicon::kImages[i].bitsPerPixel, std::move(images[i])});
    }
    std::string error;
    if (!iconfile::WriteIconFile(argv[1], entries, error)) {
        std::cerr << "make-test-icon: " << error << '\n';
        return 1;
    }
    return 0;
}
