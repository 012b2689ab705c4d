// Icons as the window system keeps them: the pixels of one image of an icon group, decoded from
// the DIB (with its colour and transparency masks) or PNG image the resource holds, at the size
// the icon was made for. A window that shows an icon draws these.
#pragma once

#include <windef.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace win32 {

// Rows from the top, each pixel 0xAARRGGBB with straight (not premultiplied) alpha.
struct IconBitmap {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;

    uint32_t At(int x, int y) const
    {
        return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
    }
};

// The system's icon size (SM_CXICON, SM_CYICON at the usual 96 dots per inch).
inline constexpr int kSystemIconSize = 32;
// The largest image decoded: icon formats stop at 256; larger claims only cost memory.
inline constexpr int kLargestIconImage = 1024;

// The id of the RT_ICON image of the group (RT_GROUP_ICON data) that fits width by height best
// on a display of `displayDepth` bits per pixel, as the system chooses: the largest size that
// does not exceed the one asked for (else the smallest above it), then the colour depth that
// matches the display, else the deepest below it, else the shallowest. Null when the group is
// damaged or empty.
std::optional<WORD> ChooseIconImage(std::span<const std::byte> group, int width, int height, int displayDepth);

// The image of one RT_ICON resource; null when it is neither a well-formed DIB icon image nor a
// PNG image, or larger than kLargestIconImage.
std::optional<IconBitmap> DecodeIconImage(std::span<const std::byte> image);

// The image resampled to width by height (an area average, in premultiplied alpha).
IconBitmap ScaledIcon(const IconBitmap &image, int width, int height);

// The pixels of an icon; null, with ERROR_INVALID_ICON_HANDLE, when `icon` is none.
std::optional<IconBitmap> IconPixels(HICON icon);

} // namespace win32
