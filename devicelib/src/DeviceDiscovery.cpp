#include <DeviceDiscovery.h>

#include "Utf8.h"

#include <VexloPublic.h>
#include <setupapi.h>

#include <algorithm>
#include <cstring>
#include <cwctype>

namespace {

// The header size of SP_DEVICE_INTERFACE_DETAIL_DATA_W on 64-bit Windows.
constexpr DWORD kDetailHeaderSize = 8;

// Closes a device information set when enumeration ends, however it ends.
struct DeviceInfoSetCloser {
    void operator()(void *set) const { SetupDiDestroyDeviceInfoList(set); }
};
using UniqueDeviceInfoSet = std::unique_ptr<void, DeviceInfoSetCloser>;

// A NUL-padded 32-byte text: up to the first zero byte, or all of it when there is none.
std::u16string FieldText(const CHAR (&field)[VEXLO_IDENTITY_TEXT_LENGTH])
{
    return devicelib::Utf8ToUtf16(std::string_view(field, strnlen(field, sizeof(field))));
}

bool IsOpenHandle(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

} // namespace

DeviceHandle::DeviceHandle(HANDLE handle) : handle_(handle, [](HANDLE owned) { CloseHandle(owned); })
{
}

DeviceHandle OpenDeviceHandle(const std::u16string &path)
{
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (!IsOpenHandle(handle)) {
        return DeviceHandle();
    }
    return DeviceHandle(handle);
}

std::u16string LowerCasePath(const std::u16string &path)
{
    std::u16string lower = path;
    for (char16_t &unit : lower) {
        unit = static_cast<char16_t>(std::towlower(unit));
    }
    return lower;
}

std::vector<std::u16string> EnumerateDevicePaths()
{
    std::vector<std::u16string> paths;
    HDEVINFO rawSet = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, nullptr, nullptr,
                                           DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (!IsOpenHandle(rawSet)) {
        return paths;
    }
    UniqueDeviceInfoSet set(rawSet);

    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    for (DWORD index = 0;
         SetupDiEnumDeviceInterfaces(set.get(), nullptr, &GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, index, &interfaceData);
         ++index) {
        DWORD required = 0;
        if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &interfaceData, nullptr, 0, &required, nullptr) &&
            GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            break;
        }
        // Whole DWORDs, so that the header is aligned; the size given is exactly the one asked for.
        std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD));
        auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
        detail->cbSize = kDetailHeaderSize;
        if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &interfaceData, detail, required, nullptr, nullptr)) {
            break;
        }
        paths.push_back(LowerCasePath(detail->DevicePath));
    }
    return paths;
}

std::optional<ThunderboltWatcher::Device> QueryDeviceInfo(const std::u16string &path)
{
    DeviceHandle device = OpenDeviceHandle(path);
    if (!device) {
        return std::nullopt;
    }
    DEVICE_INFO_RECORD reply{};
    DWORD returned = 0;
    if (!DeviceIoControl(device.get(), IOCTL_GET_DEVICE_INFO, nullptr, 0, &reply, sizeof(reply), &returned, nullptr)) {
        return std::nullopt;
    }
    ThunderboltWatcher::Device record;
    record.serial = FieldText(reply.serialNumber);
    record.name = FieldText(reply.name);
    record.type = FieldText(reply.type);
    record.model = FieldText(reply.model);
    record.path = path;
    return record;
}

std::vector<ThunderboltWatcher::Device> EnumerateDevices()
{
    std::vector<ThunderboltWatcher::Device> devices;
    for (const std::u16string &path : EnumerateDevicePaths()) {
        if (std::optional<ThunderboltWatcher::Device> device = QueryDeviceInfo(path)) {
            devices.push_back(std::move(*device));
        }
    }
    // char16_t compares as an unsigned number, and a proper prefix sorts first.
    std::sort(
        devices.begin(), devices.end(),
        [](const ThunderboltWatcher::Device &a, const ThunderboltWatcher::Device &b) { return a.serial < b.serial; });
    return devices;
}
