// Device interface enumeration: a device information set is a snapshot of the interfaces of one
// class that the device host enumerates when the set is made.
#include "HostConnection.h"
#include <win32/LastError.h>

#include <setupapi.h>
#include <winbase.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace win32 {

namespace {

constexpr DWORD kSupportedFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
constexpr DWORD kDetailFixedPart = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

struct Interface {
    GUID classGuid;
    std::u16string path;
};

struct InterfaceSet {
    std::vector<Interface> interfaces;
};

// The sets alive in the process, by the HDEVINFO that stands for them, so that a value that is
// not one is refused rather than followed.
class InterfaceSets {
public:
    static InterfaceSets &Process()
    {
        // Never destroyed, as the handle table: a set may be freed while the process exits.
        static InterfaceSets *const sets = new InterfaceSets;
        return *sets;
    }

    HDEVINFO Add(std::unique_ptr<InterfaceSet> set)
    {
        HDEVINFO handle = set.get();
        std::lock_guard<std::mutex> hold(lock_);
        sets_.emplace(handle, std::move(set));
        return handle;
    }

    // The set behind `handle`; null with ERROR_INVALID_HANDLE for a value that is none.
    std::shared_ptr<const InterfaceSet> Find(HDEVINFO handle) const
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto set = sets_.find(handle);
        return set != sets_.end() ? set->second : Fail(ERROR_INVALID_HANDLE, std::shared_ptr<const InterfaceSet>());
    }

    bool Remove(HDEVINFO handle)
    {
        std::lock_guard<std::mutex> hold(lock_);
        return sets_.erase(handle) == 1 || Fail(ERROR_INVALID_HANDLE, false);
    }

private:
    mutable std::mutex lock_;
    std::map<HDEVINFO, std::shared_ptr<const InterfaceSet>> sets_;
};

// The set that an interface call names, with the arguments every such call checks: interfaces
// of one device (DeviceInfoData) are not offered, since no call here hands out a device, and the
// interface record says its size. Null with the last error set otherwise.
std::shared_ptr<const InterfaceSet> InterfaceSetOf(HDEVINFO handle, const SP_DEVINFO_DATA *device,
                                                   const SP_DEVICE_INTERFACE_DATA *data)
{
    std::shared_ptr<const InterfaceSet> set = InterfaceSets::Process().Find(handle);
    if (!set) {
        return nullptr;
    }
    if (device != nullptr) {
        return Fail(ERROR_NOT_SUPPORTED, std::shared_ptr<const InterfaceSet>());
    }
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        return Fail(ERROR_INVALID_USER_BUFFER, std::shared_ptr<const InterfaceSet>());
    }
    return set;
}

// The interface that SetupDiEnumDeviceInterfaces described in `data`, if it belongs to `set`.
const Interface *InterfaceOf(const InterfaceSet &set, const SP_DEVICE_INTERFACE_DATA &data)
{
    for (const Interface &candidate : set.interfaces) {
        if (data.Reserved == reinterpret_cast<ULONG_PTR>(&candidate)) {
            return &candidate;
        }
    }
    return nullptr;
}

} // namespace

} // namespace win32

using win32::Fail;

// Only present device interfaces of one class, from any enumerator, are listed.
extern "C" HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags)
{
    if (Flags != win32::kSupportedFlags) {
        return Fail(ERROR_INVALID_FLAGS, INVALID_HANDLE_VALUE);
    }
    if (ClassGuid == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    if (Enumerator != nullptr) {
        return Fail(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
    }
    auto set = std::make_unique<win32::InterfaceSet>();
    std::string unreachable;
    // A machine whose host is not running has no devices: its set is empty.
    if (std::optional<devhost::Client> host = win32::ConnectToHost(unreachable)) {
        std::optional<std::vector<std::u16string>> paths = host->EnumerateInterfaces(*ClassGuid);
        if (!paths) {
            return Fail(win32::ErrorOfUnservedCall(*host), INVALID_HANDLE_VALUE);
        }
        for (std::u16string &path : *paths) {
            set->interfaces.push_back({*ClassGuid, std::move(path)});
        }
    }
    return win32::InterfaceSets::Process().Add(std::move(set));
}

extern "C" BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                                   PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    std::shared_ptr<const win32::InterfaceSet> set =
        win32::InterfaceSetOf(DeviceInfoSet, DeviceInfoData, DeviceInterfaceData);
    if (!set) {
        return FALSE;
    }
    if (InterfaceClassGuid == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    DWORD index = 0;
    for (const win32::Interface &candidate : set->interfaces) {
        if (candidate.classGuid == *InterfaceClassGuid && index++ == MemberIndex) {
            DeviceInterfaceData->InterfaceClassGuid = candidate.classGuid;
            DeviceInterfaceData->Flags = SPINT_ACTIVE;
            DeviceInterfaceData->Reserved = reinterpret_cast<ULONG_PTR>(&candidate);
            return TRUE;
        }
    }
    return Fail(ERROR_NO_MORE_ITEMS, FALSE);
}

extern "C" BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet,
                                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                                        DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                        PSP_DEVINFO_DATA DeviceInfoData)
{
    std::shared_ptr<const win32::InterfaceSet> set =
        win32::InterfaceSetOf(DeviceInfoSet, DeviceInfoData, DeviceInterfaceData);
    if (!set) {
        return FALSE;
    }
    const win32::Interface *found = win32::InterfaceOf(*set, *DeviceInterfaceData);
    if (found == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    // The buffer is the fixed part and the path with its NUL. No buffer (of size 0) asks for the
    // size only; a buffer holds at least the fixed part and one NUL, and says its header's size.
    bool badBuffer = DeviceInterfaceDetailData == nullptr
                         ? DeviceInterfaceDetailDataSize != 0
                         : DeviceInterfaceDetailDataSize < win32::kDetailFixedPart + sizeof(WCHAR) ||
                               DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (badBuffer) {
        return Fail(ERROR_INVALID_USER_BUFFER, FALSE);
    }
    auto required = static_cast<DWORD>(win32::kDetailFixedPart + (found->path.size() + 1) * sizeof(WCHAR));
    if (RequiredSize != nullptr) {
        *RequiredSize = required;
    }
    if (DeviceInterfaceDetailDataSize < required) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    std::char_traits<char16_t>::copy(DeviceInterfaceDetailData->DevicePath, found->path.data(), found->path.size());
    DeviceInterfaceDetailData->DevicePath[found->path.size()] = u'\0';
    return TRUE;
}

extern "C" BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    return win32::InterfaceSets::Process().Remove(DeviceInfoSet) ? TRUE : FALSE;
}
