#include "RegistryKeys.h"

#include <cstring>
#include <string>

namespace win32::registry {

using devhost::protocol::kClassesRoot;
using devhost::protocol::kCurrentUser;
using devhost::protocol::kLocalMachine;

devhost::SystemClient &System()
{
    return devhost::SystemClient::ForProcess();
}

uint64_t HandleOf(HKEY key)
{
    if (key == HKEY_CLASSES_ROOT) {
        return kClassesRoot;
    }
    if (key == HKEY_CURRENT_USER) {
        return kCurrentUser;
    }
    if (key == HKEY_LOCAL_MACHINE) {
        return kLocalMachine;
    }
    return reinterpret_cast<uintptr_t>(key);
}

HKEY KeyOf(uint64_t handle)
{
    return reinterpret_cast<HKEY>(static_cast<uintptr_t>(handle));
}

uint32_t KeyAccess(REGSAM samDesired)
{
    uint32_t access = samDesired & ~static_cast<uint32_t>(KEY_WOW64_RES | GENERIC_READ | GENERIC_WRITE |
                                                          GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if ((samDesired & (GENERIC_ALL | MAXIMUM_ALLOWED)) != 0) {
        access |= KEY_ALL_ACCESS;
    }
    if ((samDesired & (GENERIC_READ | GENERIC_EXECUTE)) != 0) {
        access |= KEY_READ;
    }
    if ((samDesired & GENERIC_WRITE) != 0) {
        access |= KEY_WRITE;
    }
    return access;
}

std::u16string_view Text(LPCWSTR text)
{
    return text == nullptr ? std::u16string_view()
                           : std::u16string_view(text, std::char_traits<char16_t>::length(text));
}

LSTATUS OfferData(std::span<const uint8_t> data, LPBYTE buffer, LPDWORD size)
{
    if (size == nullptr) {
        return buffer == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    }
    DWORD offered = *size;
    *size = static_cast<DWORD>(data.size());
    if (buffer == nullptr) {
        return ERROR_SUCCESS;
    }
    if (offered < data.size()) {
        return ERROR_MORE_DATA;
    }
    if (!data.empty()) {
        std::memcpy(buffer, data.data(), data.size());
    }
    return ERROR_SUCCESS;
}

LSTATUS OfferName(std::u16string_view name, LPWSTR buffer, LPDWORD units)
{
    if (buffer == nullptr || units == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (*units < name.size() + 1) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
    buffer[name.size()] = u'\0';
    *units = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

} // namespace win32::registry
