// What the registry functions share: key handles as the system client's handles, access
// rights, strings, the size protocol of data and names handed back, and the error codes.
#pragma once

#include "../system/SystemErrors.h"

#include <devhost/SystemClient.h>

#include <winreg.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace win32::registry {

devhost::SystemClient &System();

// The system client's handle behind a key: a predefined root's or one the client made.
uint64_t HandleOf(HKEY key);
HKEY KeyOf(uint64_t handle);

// The rights a handle opened with `samDesired` grants: generic rights as a key's, the 32/64-bit
// view flags dropped (there is one view).
uint32_t KeyAccess(REGSAM samDesired);

// A string argument; null reads as empty.
std::u16string_view Text(LPCWSTR text);

inline LSTATUS ErrorOf(devhost::protocol::SystemStatus status)
{
    return static_cast<LSTATUS>(Win32ErrorOf(status));
}

// `data` through a caller's buffer of *size bytes: the size always reported (also when the
// buffer is null, which asks for it), ERROR_MORE_DATA when it does not fit.
LSTATUS OfferData(std::span<const uint8_t> data, LPBYTE buffer, LPDWORD size);
// `name` and its terminator through a buffer of *units units; *units becomes its length.
LSTATUS OfferName(std::u16string_view name, LPWSTR buffer, LPDWORD units);

} // namespace win32::registry
