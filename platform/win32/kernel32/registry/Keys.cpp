// Opening, creating, closing, deleting and enumerating keys.
#include "RegistryKeys.h"

using namespace win32::registry;

namespace {

using Status = devhost::protocol::SystemStatus;

// A handle on `opened` for the caller, or the error that stopped it.
LSTATUS Deliver(const devhost::SystemClient::KeyOpened &opened, PHKEY result)
{
    if (opened.status != Status::Ok) {
        return ErrorOf(opened.status);
    }
    *result = KeyOf(opened.key);
    return ERROR_SUCCESS;
}

} // namespace

extern "C" LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                        PHKEY phkResult)
{
    // There are no symbolic links here, so opening a link is opening the key.
    if (phkResult == nullptr || (ulOptions & ~static_cast<DWORD>(REG_OPTION_OPEN_LINK)) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return Deliver(System().OpenKey(HandleOf(hKey), Text(lpSubKey), KeyAccess(samDesired)), phkResult);
}

extern "C" LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions,
                                          REGSAM samDesired, const LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                                          LPDWORD lpdwDisposition)
{
    if (lpSubKey == nullptr || phkResult == nullptr || (dwOptions & ~static_cast<DWORD>(REG_OPTION_VOLATILE)) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    devhost::SystemClient::KeyOpened created =
        System().CreateKey(HandleOf(hKey), Text(lpSubKey), KeyAccess(samDesired));
    LSTATUS status = Deliver(created, phkResult);
    if (status == ERROR_SUCCESS && lpdwDisposition != nullptr) {
        *lpdwDisposition = created.createdNew ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return status;
}

extern "C" LSTATUS WINAPI RegCloseKey(HKEY hKey)
{
    return ErrorOf(System().CloseKey(HandleOf(hKey)));
}

extern "C" LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    if (lpSubKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return ErrorOf(System().DeleteKey(HandleOf(hKey), Text(lpSubKey)));
}

extern "C" LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey)
{
    return ErrorOf(System().DeleteTree(HandleOf(hKey), Text(lpSubKey)));
}

extern "C" LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                        LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr ||
        (lpClass != nullptr && lpcchClass == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    devhost::SystemClient::SubkeyName subkey = System().EnumerateKey(HandleOf(hKey), dwIndex);
    if (subkey.status != Status::Ok) {
        return ErrorOf(subkey.status);
    }
    LSTATUS status = OfferName(subkey.name, lpName, lpcchName);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (lpClass != nullptr) {
        status = OfferName(u"", lpClass, lpcchClass);
    }
    if (lpftLastWriteTime != nullptr) {
        *lpftLastWriteTime = FILETIME{0, 0};
    }
    return status;
}
