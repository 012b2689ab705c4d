// Text as controls show it: the mnemonic's "&" dropped ("&&" is one "&"), words wrapped to a
// width, and the window's text.
#pragma once

#include "../x11/Fonts.h"

#include <winuser.h>

#include <string>
#include <vector>

namespace user32::controls {

std::u16string WithoutMnemonic(std::u16string_view text);
// Lines of `text` no wider than `width` where a break between words allows; "\n" (and "\r\n")
// always breaks.
std::vector<std::u16string> WrapLines(const x11::Font &font, std::u16string_view text, int width);
std::u16string TextOf(HWND window);

} // namespace user32::controls
