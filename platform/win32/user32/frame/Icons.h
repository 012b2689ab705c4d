// The small icon a window shows in its caption: the one it was given (WM_SETICON), else its
// class's.
#pragma once

#include <windef.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace user32::frame {

struct SmallIcon {
    int size = 0;
    std::vector<uint32_t> pixels;   // ARGB, straight alpha, rows from the top
};

std::optional<SmallIcon> SmallIconOf(HWND window);

} // namespace user32::frame
