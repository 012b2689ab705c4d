// The plug-in's messages to the user: modal message boxes with only an OK button.
#pragma once

#include <string>

// Shows `text` and returns when the user has closed the box.
void showMessage(const std::u16string &text) noexcept;
// Shows `text` on a thread of its own and returns at once; the thread keeps the plug-in loaded
// until the box is closed. False when that thread cannot be started.
bool showMessageAsync(const std::u16string &text);
// Whether a box shown by showMessageAsync is still up.
bool messageBoxesOpen() noexcept;
