// Interface enumeration against a real device host: the snapshot, the record sizes, the
// two-call protocol of the detail and the refusals.
#include "HostMachine.h"

#include <VexloPublic.h>
#include <setupapi.h>

#include <cstddef>
#include <vector>

namespace {

constexpr DWORD kFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
constexpr DWORD kFixedPart = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);

// A device information set that is destroyed when the test lets go.
struct InfoSet {
    explicit InfoSet(const GUID &classGuid, DWORD flags = kFlags)
        : handle(SetupDiGetClassDevsW(&classGuid, nullptr, nullptr, flags))
    {
    }
    ~InfoSet()
    {
        if (handle != INVALID_HANDLE_VALUE) {
            SetupDiDestroyDeviceInfoList(handle);
        }
    }
    InfoSet(const InfoSet &) = delete;
    InfoSet &operator=(const InfoSet &) = delete;

    HDEVINFO handle;
};

SP_DEVICE_INTERFACE_DATA InterfaceRecord()
{
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    return data;
}

class SetupApi : public HostMachine {};

TEST_F(SetupApi, EnumeratesThePresentInterfacesOfTheClassInTheHostsOrder)
{
    ASSERT_TRUE(host->Admin({"plug", "--preset", "compact", "--serial", "VX000002"})["ok"]);
    std::vector<std::u16string> expected = InterfacePaths();
    ASSERT_EQ(expected.size(), 2u);

    InfoSet set(GUID_DEVINTERFACE_THUNDERBOLT_AUDIO);
    ASSERT_NE(set.handle, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<std::u16string> paths;
    SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
    for (DWORD index = 0;
         SetupDiEnumDeviceInterfaces(set.handle, nullptr, &GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, index, &data);
         ++index) {
        EXPECT_EQ(data.InterfaceClassGuid, GUID_DEVINTERFACE_THUNDERBOLT_AUDIO);
        EXPECT_EQ(data.Flags, static_cast<DWORD>(SPINT_ACTIVE));
        DWORD required = 0;
        ASSERT_FALSE(SetupDiGetDeviceInterfaceDetailW(set.handle, &data, nullptr, 0, &required, nullptr));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD));
        auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set.handle, &data, detail, required, nullptr, nullptr))
            << GetLastError();
        paths.emplace_back(detail->DevicePath);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(paths, expected);

    // A snapshot: a device plugged in afterwards is not in it.
    ASSERT_TRUE(host->Admin({"plug", "--preset", "compact", "--serial", "VX000003"})["ok"]);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set.handle, nullptr, &GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, 2, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
}

TEST_F(SetupApi, TheDetailFollowsTheInsufficientBufferProtocol)
{
    std::u16string path = InterfacePaths().at(0);
    ASSERT_NE(path, LowerCase(path)) << "the host reports upper-case letters";
    const DWORD required = static_cast<DWORD>(kFixedPart + (path.size() + 1) * sizeof(WCHAR));

    InfoSet set(GUID_DEVINTERFACE_THUNDERBOLT_AUDIO);
    SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set.handle, nullptr, &GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, 0, &data));

    struct Case {
        const char *name;
        bool withBuffer;
        DWORD cbSize;
        DWORD size;
        bool succeeds;
        DWORD error;
        bool reportsRequired;
    };
    const Case cases[] = {
        {"no buffer asks the size", false, 0, 0, false, ERROR_INSUFFICIENT_BUFFER, true},
        {"no buffer with a size", false, 0, 64, false, ERROR_INVALID_USER_BUFFER, false},
        {"the header size of 32-bit Windows", true, 6, required, false, ERROR_INVALID_USER_BUFFER, false},
        {"smaller than the fixed part and a NUL", true, 8, kFixedPart + 1, false, ERROR_INVALID_USER_BUFFER, false},
        {"one character short", true, 8, required - DWORD{sizeof(WCHAR)}, false, ERROR_INSUFFICIENT_BUFFER, true},
        {"exactly the size", true, 8, required, true, ERROR_SUCCESS, true},
        {"more than the size", true, 8, required + 64, true, ERROR_SUCCESS, true},
    };
    for (const Case &call : cases) {
        SCOPED_TRACE(call.name);
        std::vector<DWORD> storage(required / sizeof(DWORD) + 32, 0xFFFFFFFF);
        auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
        detail->cbSize = call.cbSize;
        DWORD reported = 0;
        SetLastError(ERROR_SUCCESS);
        BOOL done = SetupDiGetDeviceInterfaceDetailW(set.handle, &data, call.withBuffer ? detail : nullptr, call.size,
                                                     &reported, nullptr);
        EXPECT_EQ(done != FALSE, call.succeeds);
        EXPECT_EQ(GetLastError(), call.error);
        EXPECT_EQ(reported, call.reportsRequired ? required : 0u);
        if (call.succeeds) {
            EXPECT_EQ(std::u16string(detail->DevicePath), path);
            EXPECT_EQ(detail->DevicePath[path.size()], u'\0');
        }
    }
}

TEST_F(SetupApi, RefusesWhatItDoesNotKnowOrOffer)
{
    InfoSet set(GUID_DEVINTERFACE_THUNDERBOLT_AUDIO);
    SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
    const GUID otherClass = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    SP_DEVICE_INTERFACE_DATA small = InterfaceRecord();
    small.cbSize = 28;
    struct Case {
        const char *name;
        HDEVINFO set;
        PSP_DEVINFO_DATA device;
        const GUID *classGuid;
        DWORD index;
        PSP_DEVICE_INTERFACE_DATA data;
        DWORD error;
    };
    const Case cases[] = {
        {"past the end", set.handle, nullptr, &GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, 1, &data, ERROR_NO_MORE_ITEMS},
        {"another class", set.handle, nullptr, &otherClass, 0, &data, ERROR_NO_MORE_ITEMS},
        {"a record of another size", set.handle, nullptr, &GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, 0, &small,
         ERROR_INVALID_USER_BUFFER},
        {"no record", set.handle, nullptr, &GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, 0, nullptr, ERROR_INVALID_USER_BUFFER},
        {"no class", set.handle, nullptr, nullptr, 0, &data, ERROR_INVALID_PARAMETER},
        {"one device's interfaces", set.handle, &device, &GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, 0, &data,
         ERROR_NOT_SUPPORTED},
        {"no set", nullptr, nullptr, &GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, 0, &data, ERROR_INVALID_HANDLE},
        {"not a set", reinterpret_cast<HDEVINFO>(&data), nullptr, &GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, 0, &data,
         ERROR_INVALID_HANDLE},
    };
    for (const Case &call : cases) {
        SCOPED_TRACE(call.name);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(call.set, call.device, call.classGuid, call.index, call.data));
        EXPECT_EQ(GetLastError(), call.error);
    }

    // An interface record from another set names nothing in this one.
    InfoSet other(GUID_DEVINTERFACE_THUNDERBOLT_AUDIO);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(other.handle, nullptr, &GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, 0, &data));
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set.handle, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    for (DWORD flags : {DWORD{DIGCF_PRESENT}, DWORD{DIGCF_DEVICEINTERFACE}, DWORD{kFlags | DIGCF_ALLCLASSES},
                        DWORD{kFlags | DIGCF_PROFILE}}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(SetupDiGetClassDevsW(&GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, nullptr, nullptr, flags),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS)) << flags;
    }
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, kFlags), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(SetupDiGetClassDevsW(&GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, u"PCI", nullptr, kFlags),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(SetupApi, ASetIsDestroyedOnce)
{
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, nullptr, nullptr, kFlags);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(set)) << "a device information set is no kernel handle";
}

class MachineWithoutHost : public MachineRoot {};

TEST_F(MachineWithoutHost, HasAnEmptySetOfInterfacesAndNoDeviceToOpen)
{
    InfoSet set(GUID_DEVINTERFACE_THUNDERBOLT_AUDIO);
    ASSERT_NE(set.handle, INVALID_HANDLE_VALUE) << GetLastError();
    SP_DEVICE_INTERFACE_DATA data = InterfaceRecord();
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set.handle, nullptr, &GUID_DEVINTERFACE_THUNDERBOLT_AUDIO, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    HANDLE device =
        CreateFileW(u"\\\\?\\PCI#VEN_1E5A&DEV_0256#4&63069B78&0&0008#{18249c9d-f45e-48ba-a97a-a85707913ff8}\\1",
                    GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

} // namespace
