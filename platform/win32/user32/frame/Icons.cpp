#include "Icons.h"

#include "../WindowKind.h"

namespace user32::frame {

std::optional<SmallIcon> SmallIconOf(HWND) {
    // Icon images come with the resource loader's icon decoding; until a window has one to show,
    // its caption starts with the title, as a dialog's without an icon does.
    return std::nullopt;
}

} // namespace user32::frame
