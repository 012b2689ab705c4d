// Reading, writing, deleting and enumerating values.
#include "RegistryKeys.h"

using namespace win32::registry;

namespace {

using Status = devhost::protocol::SystemStatus;

} // namespace

extern "C" LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                           LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    devhost::SystemClient::ValueRead value = System().QueryValue(HandleOf(hKey), Text(lpValueName));
    if (value.status != Status::Ok) {
        return ErrorOf(value.status);
    }
    if (lpType != nullptr) {
        *lpType = value.type;
    }
    return OfferData(value.data, lpData, lpcbData);
}

extern "C" LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE *lpData,
                                         DWORD cbData)
{
    if (lpData == nullptr && cbData != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    return ErrorOf(System().SetValue(HandleOf(hKey), Text(lpValueName), dwType, {lpData, cbData}));
}

extern "C" LSTATUS WINAPI RegSetKeyValueW(HKEY hKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwType,
                                          LPCVOID lpData, DWORD cbData)
{
    if (lpData == nullptr && cbData != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    std::span<const uint8_t> data(static_cast<const uint8_t *>(lpData), cbData);
    devhost::SystemClient &system = System();
    if (Text(lpSubKey).empty()) {
        return ErrorOf(system.SetValue(HandleOf(hKey), Text(lpValueName), dwType, data));
    }
    devhost::SystemClient::KeyOpened key = system.CreateKey(HandleOf(hKey), Text(lpSubKey), KEY_SET_VALUE);
    if (key.status != Status::Ok) {
        return ErrorOf(key.status);
    }
    Status status = system.SetValue(key.key, Text(lpValueName), dwType, data);
    system.CloseKey(key.key);
    return ErrorOf(status);
}

extern "C" LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    return ErrorOf(System().DeleteValue(HandleOf(hKey), Text(lpValueName)));
}

extern "C" LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                                        LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    devhost::SystemClient::NamedValue value = System().EnumerateValue(HandleOf(hKey), dwIndex);
    if (value.status != Status::Ok) {
        return ErrorOf(value.status);
    }
    LSTATUS status = OfferName(value.name, lpValueName, lpcchValueName);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (lpType != nullptr) {
        *lpType = value.type;
    }
    return OfferData(value.data, lpData, lpcbData);
}
