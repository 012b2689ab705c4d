// A number in decimal as the dialog's UTF-16 text.
#pragma once

#include <cstdint>
#include <string>

inline std::u16string DecimalText(int64_t value)
{
    const std::string digits = std::to_string(value);
    return {digits.begin(), digits.end()};
}
