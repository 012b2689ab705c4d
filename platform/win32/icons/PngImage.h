// PNG images, as icon groups hold their large images.
#pragma once

#include <win32/Icons.h>

namespace win32 {

bool IsPng(std::span<const std::byte> image);
// Null when the image is damaged, cut or larger than kLargestIconImage.
std::optional<IconBitmap> DecodePng(std::span<const std::byte> image);

} // namespace win32
