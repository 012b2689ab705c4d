// Text of the COM tests and their client: HRESULTs as the tests compare them, and ASCII as UTF-16.
#pragma once

#include <winerror.h>

#include <cstdio>
#include <string>

inline std::string HresultText(HRESULT result)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

inline std::u16string Wide(const std::string &text)
{
    return std::u16string(text.begin(), text.end());
}
