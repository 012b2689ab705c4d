// Files on device interfaces: CreateFileW opens a device file in the device host, and
// DeviceIoControl is a synchronous request on it. Ordinary files are not served here.
#include "DeviceFile.h"
#include "Event.h"
#include <win32/LastError.h>

#include <win32/HandleTable.h>
#include <win32/StatusToError.h>

#include <string>

namespace win32 {

namespace {

// The longest path the system takes in the \\?\ form.
constexpr size_t kMaximumPath = 32767;

// The device namespace: \\?\ and \\.\ name the same objects; the host knows the first form.
std::optional<std::u16string> DevicePath(std::u16string_view name)
{
    constexpr std::u16string_view kVerbatim = u"\\\\?\\";
    constexpr std::u16string_view kDevice = u"\\\\.\\";
    if (name.substr(0, kVerbatim.size()) == kVerbatim) {
        return std::u16string(name);
    }
    if (name.substr(0, kDevice.size()) == kDevice) {
        return std::u16string(kVerbatim) + std::u16string(name.substr(kDevice.size()));
    }
    return std::nullopt;
}

// The host's file access rights for a desired access, generic rights included.
uint32_t FileAccess(DWORD desired)
{
    uint32_t access = 0;
    if ((desired & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0) {
        access |= FILE_READ_DATA;
    }
    if ((desired & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0) {
        access |= FILE_WRITE_DATA;
    }
    return access;
}

bool IsWarning(LONG status)
{
    return (static_cast<DWORD>(status) >> 30) == 2;
}

} // namespace

} // namespace win32

// Share modes are accepted as given: the driver makes no sharing checks. Security attributes
// and a template are of no use when opening a device.
extern "C" HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                                     DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE)
{
    if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
        return win32::Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    std::u16string_view name(lpFileName);
    std::optional<std::u16string> path = win32::DevicePath(name);
    // Devices exist or do not; they are never created. Asynchronous I/O is not offered.
    if (!path || dwCreationDisposition != OPEN_EXISTING || (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0) {
        return win32::Fail(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
    }
    if (path->size() > win32::kMaximumPath) {
        return win32::Fail(ERROR_FILENAME_EXCED_RANGE, INVALID_HANDLE_VALUE);
    }
    std::shared_ptr<win32::DeviceFile> file = win32::DeviceFile::Open(*path, win32::FileAccess(dwDesiredAccess));
    if (!file) {
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = win32::HandleTable::Process().Insert(std::move(file), dwDesiredAccess);
    if (handle == nullptr) {
        return win32::Fail(ERROR_NO_SYSTEM_RESOURCES, INVALID_HANDLE_VALUE);
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// Every handle here is opened for synchronous I/O, so a request with an OVERLAPPED structure is
// carried out before the call returns, as the system does for such handles: its status and
// byte count land in the structure and its event, if any, is set.
extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                       LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped)
{
    std::shared_ptr<win32::DeviceFile> file = win32::HandleTable::Process().Reference<win32::DeviceFile>(hDevice, 0);
    if (!file) {
        return FALSE;
    }
    if (lpOverlapped == nullptr && lpBytesReturned == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    std::shared_ptr<win32::Event> completed;
    if (lpOverlapped != nullptr && lpOverlapped->hEvent != nullptr) {
        completed = win32::HandleTable::Process().Reference<win32::Event>(lpOverlapped->hEvent, EVENT_MODIFY_STATE);
        if (!completed) {
            return FALSE;
        }
        completed->Reset();
    }
    std::optional<win32::DeviceFile::Completion> completion =
        file->IoControl(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize);
    if (!completion) {
        return FALSE;
    }
    // An error leaves no data; a warning (STATUS_BUFFER_OVERFLOW) fails but returns what fitted.
    DWORD returned = completion->status >= 0 || win32::IsWarning(completion->status)
                         ? static_cast<DWORD>(completion->information)
                         : 0;
    if (lpBytesReturned != nullptr) {
        *lpBytesReturned = returned;
    }
    if (lpOverlapped != nullptr) {
        lpOverlapped->Internal = static_cast<ULONG_PTR>(static_cast<DWORD>(completion->status));
        lpOverlapped->InternalHigh = returned;
    }
    if (completed) {
        completed->Set();
    }
    if (completion->status < 0) {
        return win32::Fail(win32::ErrorFromStatus(completion->status), FALSE);
    }
    return TRUE;
}
