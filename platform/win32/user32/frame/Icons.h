// The icons a window shows: the small one in its caption, the class's large one for the window
// manager (its task list and switcher).
#pragma once

#include <windef.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace user32::frame {

struct SmallIcon {
    int size = 0;
    std::vector<uint32_t> pixels; // ARGB, straight alpha, rows from the top
};

std::optional<SmallIcon> SmallIconOf(HWND window);
// The class's icon at its own size, for the window manager (square images only).
std::optional<SmallIcon> LargeIconOf(HWND window);

} // namespace user32::frame
