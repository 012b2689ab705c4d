#include "Icons.h"

#include "../x11/Theme.h"

#include <win32/Icons.h>

#include <winuser.h>

namespace user32::frame {

std::optional<SmallIcon> SmallIconOf(HWND window)
{
    auto icon = reinterpret_cast<HICON>(GetClassLongPtrW(window, GCLP_HICONSM));
    if (icon == nullptr) {
        icon = reinterpret_cast<HICON>(GetClassLongPtrW(window, GCLP_HICON));
    }
    if (icon == nullptr) {
        return std::nullopt;
    }
    std::optional<win32::IconBitmap> pixels = win32::IconPixels(icon);
    if (!pixels || pixels->width <= 0) {
        return std::nullopt;
    }
    constexpr int size = x11::theme::kSmallIcon;
    win32::IconBitmap small =
        pixels->width == size && pixels->height == size ? *pixels : win32::ScaledIcon(*pixels, size, size);
    return SmallIcon{size, std::move(small.pixels)};
}

std::optional<SmallIcon> LargeIconOf(HWND window)
{
    auto icon = reinterpret_cast<HICON>(GetClassLongPtrW(window, GCLP_HICON));
    std::optional<win32::IconBitmap> pixels = icon != nullptr ? win32::IconPixels(icon) : std::nullopt;
    if (!pixels || pixels->width <= 0) {
        return std::nullopt;
    }
    return SmallIcon{pixels->width, std::move(pixels->pixels)};
}

} // namespace user32::frame
