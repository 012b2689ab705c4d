// A command line split into its arguments as a program's C runtime splits it on the system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace win32 {

// Spaces and tabs separate arguments; double quotes group (and, inside a quoted part, two of
// them give one literal quote); backslashes are literal except before a quote, where each pair
// gives one backslash and an odd one out makes the quote literal.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

} // namespace win32
