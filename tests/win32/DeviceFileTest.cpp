// Device files against a real device host: opening by the enumerated path in its forms, device
// I/O control and its errors, one request at a time per handle, and closing.
#include "HostMachine.h"

#include <VexloPublic.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using devhost::test::WaitUntil;

constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

OwnedHandle Open(const std::u16string &path, DWORD access = GENERIC_READ | GENERIC_WRITE,
                 DWORD disposition = OPEN_EXISTING, DWORD flags = 0)
{
    return OwnedHandle(CreateFileW(path.c_str(), access, kShare, nullptr, disposition, flags, nullptr));
}

class DeviceFile : public HostMachine {};

TEST_F(DeviceFile, OpensTheReportedPathInEachOfItsForms)
{
    std::u16string path = InterfacePaths().at(0);
    std::u16string dotted = u"\\\\.\\" + path.substr(4);
    std::vector<OwnedHandle> handles;
    for (const std::u16string &form : {path, LowerCase(path), dotted}) {
        SetLastError(ERROR_INVALID_DATA);
        handles.push_back(Open(form));
        EXPECT_TRUE(handles.back()) << GetLastError();
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    }
    EXPECT_EQ(OpenHandles(), 3) << "one file object per handle";
    for (OwnedHandle &handle : handles) {
        EXPECT_TRUE(CloseHandle(handle.release()));
    }
    EXPECT_TRUE(WaitUntil([&] { return OpenHandles() == 0; })) << "CloseHandle runs the host's cleanup and close";
}

TEST_F(DeviceFile, RefusesWhatItCannotOpen)
{
    std::u16string path = InterfacePaths().at(0);
    struct Case {
        const char *name;
        std::u16string path;
        DWORD disposition;
        DWORD flags;
        DWORD error;
    };
    const Case cases[] = {
        {"an unknown device", u"\\\\?\\PCI#VEN_1E5A&DEV_0256#nothing", OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
        {"a path outside the device namespace", u"/tmp/file", OPEN_EXISTING, 0, ERROR_NOT_SUPPORTED},
        {"creating a device", path, CREATE_ALWAYS, 0, ERROR_NOT_SUPPORTED},
        {"an unknown disposition", path, 9, 0, ERROR_INVALID_PARAMETER},
        {"asynchronous I/O", path, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, ERROR_NOT_SUPPORTED},
    };
    for (const Case &open : cases) {
        SCOPED_TRACE(open.name);
        OwnedHandle handle = Open(open.path, GENERIC_READ | GENERIC_WRITE, open.disposition, open.flags);
        EXPECT_FALSE(handle);
        EXPECT_EQ(GetLastError(), open.error);
    }
    EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(OpenHandles(), 0);
}

TEST_F(DeviceFile, AnswersAVersionRequestWithItsBytes)
{
    OwnedHandle device = OpenFirstDevice();
    VERSION_RECORD version{};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(device.get(), IOCTL_GET_DRIVER_VERSION, nullptr, 0, &version, sizeof(version),
                                &returned, nullptr))
        << GetLastError();
    EXPECT_EQ(returned, 5u);
    const UCHAR expected[5] = {1, 1, 2, 0, 0};
    EXPECT_EQ(std::memcmp(&version, expected, sizeof(expected)), 0);

    // With an OVERLAPPED structure on this synchronous handle: done before the call returns.
    OwnedHandle done = NewEvent(true, false);
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    version = {};
    ASSERT_TRUE(DeviceIoControl(device.get(), IOCTL_GET_DRIVER_VERSION, nullptr, 0, &version, sizeof(version), nullptr,
                                &overlapped));
    EXPECT_EQ(overlapped.Internal, 0u);
    EXPECT_EQ(overlapped.InternalHigh, 5u);
    EXPECT_EQ(WaitForSingleObject(done.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(std::memcmp(&version, expected, sizeof(expected)), 0);
}

// A failed request sets the last error from its completion status, which an OVERLAPPED
// structure shows as it came.
TEST_F(DeviceFile, FailsRequestsWithTheErrorOfTheirStatus)
{
    OwnedHandle device = OpenFirstDevice();
    OwnedHandle readOnly = OpenFirstDevice(GENERIC_READ);
    UCHAR shortBuffer[3] = {};
    SETTINGS_RECORD settings{RateCode48000, 9, 1, 0};
    struct Case {
        const char *name;
        HANDLE device;
        DWORD code;
        void *input;
        DWORD inputLength;
        void *output;
        DWORD outputLength;
        uint32_t status;
        DWORD error;
    };
    const Case cases[] = {
        {"a reply buffer too short", device.get(), IOCTL_GET_DRIVER_VERSION, nullptr, 0, shortBuffer,
         sizeof(shortBuffer), 0xC0000023, ERROR_INSUFFICIENT_BUFFER},
        {"a handle without write access", readOnly.get(), IOCTL_GET_DRIVER_VERSION, nullptr, 0, shortBuffer,
         sizeof(shortBuffer), 0xC0000022, ERROR_ACCESS_DENIED},
        {"an input that is not there", device.get(), IOCTL_SET_SETTINGS, nullptr, sizeof(settings), nullptr, 0,
         0xC0000005, ERROR_NOACCESS},
    };
    for (const Case &request : cases) {
        SCOPED_TRACE(request.name);
        DWORD returned = 99;
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(DeviceIoControl(request.device, request.code, request.input, request.inputLength, request.output,
                                     request.outputLength, &returned, nullptr));
        EXPECT_EQ(GetLastError(), request.error);
        EXPECT_EQ(returned, 0u);
        OVERLAPPED overlapped{};
        EXPECT_FALSE(DeviceIoControl(request.device, request.code, request.input, request.inputLength, request.output,
                                     request.outputLength, nullptr, &overlapped));
        EXPECT_EQ(overlapped.Internal, request.status);
    }
    // What is not a device file, or no handle at all.
    OwnedHandle event = NewEvent(false, false);
    for (HANDLE notDevice : {event.get(), INVALID_HANDLE_VALUE, HANDLE{nullptr}}) {
        DWORD returned = 0;
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(DeviceIoControl(notDevice, IOCTL_GET_DRIVER_VERSION, nullptr, 0, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_FALSE(DeviceIoControl(device.get(), IOCTL_GET_DRIVER_VERSION, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "no byte count and no OVERLAPPED";
}

// The control codes set only minimum lengths: buffers of any size a system buffer can be had for
// travel whole, the direct methods' output buffer back and forth.
TEST_F(DeviceFile, CarriesBuffersLongerThanAMessageWhole)
{
    OwnedHandle device = OpenFirstDevice();
    constexpr DWORD kLarge = 128 * 1024;
    std::vector<UCHAR> output(kLarge, 0xEE);
    DWORD returned = 0;
    ASSERT_TRUE(
        DeviceIoControl(device.get(), IOCTL_GET_DEVICE_INFO, nullptr, 0, output.data(), kLarge, &returned, nullptr))
        << GetLastError();
    ASSERT_EQ(returned, sizeof(DEVICE_INFO_RECORD));
    DEVICE_INFO_RECORD info{};
    std::memcpy(&info, output.data(), sizeof(info));
    EXPECT_STREQ(info.serialNumber, "VX000001");
    EXPECT_EQ(output.back(), 0xEE) << "the rest of the output buffer comes back as it was";

    std::fill(output.begin(), output.end(), 0xEE);
    ASSERT_TRUE(
        DeviceIoControl(device.get(), IOCTL_GET_CHANNEL_TABLE, nullptr, 0, output.data(), kLarge, &returned, nullptr))
        << GetLastError();
    EXPECT_EQ(returned, kLarge) << "the information is the output length";
    CHANNEL_TABLE_RECORD table{};
    std::memcpy(&table, output.data(), sizeof(table));
    EXPECT_EQ(table.count, 8u);
    EXPECT_EQ(table.entries[1].maxChannels, 256u);

    std::vector<UCHAR> input(kLarge, 0);
    const SETTINGS_RECORD settings{RateCode96000, 7, 4, 0};
    std::memcpy(input.data(), &settings, sizeof(settings));
    ASSERT_TRUE(DeviceIoControl(device.get(), IOCTL_SET_SETTINGS, input.data(), kLarge, nullptr, 0, &returned, nullptr))
        << GetLastError();
    SETTINGS_RECORD applied{};
    ASSERT_TRUE(
        DeviceIoControl(device.get(), IOCTL_GET_SETTINGS, nullptr, 0, &applied, sizeof(applied), &returned, nullptr));
    EXPECT_EQ(std::memcmp(&applied, &settings, sizeof(settings)), 0);

    // A buffered code the driver does not know completes with success and no bytes, whatever its lengths.
    const DWORD unassigned = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x8F0, METHOD_BUFFERED, FILE_ANY_ACCESS);
    EXPECT_TRUE(
        DeviceIoControl(device.get(), unassigned, input.data(), kLarge, output.data(), kLarge, &returned, nullptr))
        << GetLastError();
    EXPECT_EQ(returned, 0u);

    // Beyond what a system buffer can be had for.
    std::vector<UCHAR> huge(17 * 1024 * 1024);
    EXPECT_FALSE(DeviceIoControl(device.get(), IOCTL_GET_DEVICE_INFO, nullptr, 0, huge.data(),
                                 static_cast<DWORD>(huge.size()), &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
}

TEST_F(DeviceFile, ARemovedDeviceRefusesRequestsUntilItsHandleCloses)
{
    OwnedHandle device = OpenFirstDevice();
    ASSERT_TRUE(host->Admin({"surprise-remove", "1"})["ok"]);
    VERSION_RECORD version{};
    DWORD returned = 0;
    OVERLAPPED overlapped{};
    EXPECT_FALSE(DeviceIoControl(device.get(), IOCTL_GET_DRIVER_VERSION, nullptr, 0, &version, sizeof(version),
                                 &returned, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(overlapped.Internal, 0xC0000056u) << "STATUS_DELETE_PENDING";
    EXPECT_TRUE(CloseHandle(device.release()));
    EXPECT_TRUE(WaitUntil([&] { return host->Admin({"devices"})["devices"].empty(); }));
}

// The host refuses a second request on a connection while one is pending, so requests from
// several threads on one handle only succeed if they go one after the other.
TEST_F(DeviceFile, CarriesOutRequestsOnOneHandleOneAfterTheOther)
{
    OwnedHandle device = OpenFirstDevice();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                DEVICE_INFO_RECORD info{};
                DWORD returned = 0;
                if (!DeviceIoControl(device.get(), IOCTL_GET_DEVICE_INFO, nullptr, 0, &info, sizeof(info), &returned,
                                     nullptr) ||
                    std::strcmp(info.serialNumber, "VX000001") != 0) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
}

TEST_F(DeviceFile, ALostHostConnectionFailsEveryRequestAfterIt)
{
    OwnedHandle device = OpenFirstDevice();
    host->Kill();
    for (int attempt = 0; attempt < 2; ++attempt) {
        VERSION_RECORD version{};
        DWORD returned = 0;
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(DeviceIoControl(device.get(), IOCTL_GET_DRIVER_VERSION, nullptr, 0, &version, sizeof(version),
                                     &returned, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    }
    EXPECT_TRUE(CloseHandle(device.release()));
}

} // namespace
