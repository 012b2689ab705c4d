// Resampling for icons loaded at a size their group does not hold: each target pixel is the
// average of the source area it covers, weighted by coverage. Colours are averaged
// premultiplied by alpha, so that transparent pixels lend no colour to their neighbours.
#include <win32/Icons.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace win32 {

namespace {

struct Tap {
    int source;
    double weight;
};

// For each of `target` positions, the source positions it covers and by how much.
std::vector<std::vector<Tap>> Taps(int source, int target)
{
    std::vector<std::vector<Tap>> taps(static_cast<size_t>(target));
    const double scale = static_cast<double>(source) / target;
    for (int t = 0; t < target; ++t) {
        const double begin = t * scale;
        const double end = begin + scale;
        for (int s = static_cast<int>(std::floor(begin)); s < source && s < end; ++s) {
            const double covered = std::min<double>(end, s + 1) - std::max<double>(begin, s);
            if (covered > 0) {
                taps[static_cast<size_t>(t)].push_back({s, covered / scale});
            }
        }
    }
    return taps;
}

} // namespace

IconBitmap ScaledIcon(const IconBitmap &image, int width, int height)
{
    if (image.width == width && image.height == height) {
        return image;
    }
    const std::vector<std::vector<Tap>> columns = Taps(image.width, width);
    const std::vector<std::vector<Tap>> rows = Taps(image.height, height);
    IconBitmap scaled{width, height, std::vector<uint32_t>(static_cast<size_t>(width) * static_cast<size_t>(height))};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::array<double, 4> sum{}; // alpha, then red, green, blue times alpha
            for (const Tap &row : rows[static_cast<size_t>(y)]) {
                for (const Tap &column : columns[static_cast<size_t>(x)]) {
                    const uint32_t pixel = image.At(column.source, row.source);
                    const double weight = row.weight * column.weight;
                    const double alpha = (pixel >> 24) / 255.0;
                    sum[0] += weight * alpha;
                    for (int channel = 0; channel < 3; ++channel) {
                        sum[static_cast<size_t>(channel) + 1] +=
                            weight * alpha * ((pixel >> (16 - 8 * channel)) & 0xFF);
                    }
                }
            }
            uint32_t pixel = 0;
            if (sum[0] > 0) {
                pixel = static_cast<uint32_t>(std::lround(std::clamp(sum[0], 0.0, 1.0) * 255)) << 24;
                for (int channel = 0; channel < 3; ++channel) {
                    const double value = std::clamp(sum[static_cast<size_t>(channel) + 1] / sum[0], 0.0, 255.0);
                    pixel |= static_cast<uint32_t>(std::lround(value)) << (16 - 8 * channel);
                }
            }
            scaled.pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = pixel;
        }
    }
    return scaled;
}

} // namespace win32
