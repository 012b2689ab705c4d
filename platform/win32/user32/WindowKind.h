// Kinds of windows as the visible half tells them apart.
#pragma once

#include "Window.h"

namespace user32 {

// A child lives in its parent's client area; any other window is top-level (or message-only).
inline bool IsChildWindow(const Window &window)
{
    return window.parent != nullptr;
}

} // namespace user32
