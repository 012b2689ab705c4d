// How the visible windows look: the colours and sizes of the current system's dialogs at 96 dots
// per inch (a light frame with a white caption, light grey faces, blue for focus and choice).
#pragma once

#include <cstdint>

namespace user32::x11 {

// 0xRRGGBB.
using Color = uint32_t;

namespace theme {

inline constexpr Color kFace = 0xF0F0F0; // dialog and control background
inline constexpr Color kText = 0x000000;
inline constexpr Color kDisabledText = 0x838383;
inline constexpr Color kWindow = 0xFFFFFF;    // edit and list background
inline constexpr Color kHighlight = 0x0078D7; // selection, focus, default button
inline constexpr Color kHighlightText = 0xFFFFFF;
inline constexpr Color kCaption = 0xFFFFFF;
inline constexpr Color kCaptionText = 0x000000;
inline constexpr Color kInactiveCaptionText = 0x999999;
inline constexpr Color kFrame = 0x5A5A5A; // the window's one-pixel border, active
inline constexpr Color kInactiveFrame = 0xAAAAAA;
inline constexpr Color kCloseHot = 0xE81123; // the close box under the pointer
inline constexpr Color kButtonFace = 0xE1E1E1;
inline constexpr Color kButtonBorder = 0xADADAD;
inline constexpr Color kButtonHotFace = 0xE5F1FB;
inline constexpr Color kButtonPressedFace = 0xCCE4F7;
inline constexpr Color kButtonPressedBorder = 0x005499;
inline constexpr Color kDisabledFace = 0xCCCCCC;
inline constexpr Color kDisabledBorder = 0xBFBFBF;
inline constexpr Color kEditBorder = 0x7A7A7A;
inline constexpr Color kGroupLine = 0xDCDCDC;
inline constexpr Color kListBorder = 0x646464;
inline constexpr Color kScrollTrack = 0xF0F0F0;
inline constexpr Color kScrollThumb = 0xCDCDCD;
inline constexpr Color kScrollArrow = 0x606060;
inline constexpr Color kMenuFace = 0xF2F2F2;
inline constexpr Color kMenuBorder = 0xCCCCCC;
inline constexpr Color kMenuHot = 0x91C9F7;
inline constexpr Color kMenuSeparator = 0xD7D7D7;

// Non-client metrics of a window with a caption.
inline constexpr int kBorder = 1;
inline constexpr int kCaptionHeight = 30;
inline constexpr int kCloseWidth = 46;
inline constexpr int kSmallIcon = 16;
inline constexpr int kScrollBarWidth = 17;
// The caption's font: the system's caption face at 9 points.
inline constexpr int kCaptionPoints = 9;

} // namespace theme

} // namespace user32::x11
