#include "DriverWorld.h"

#include <VexloPublic.h>
#include <VexloRegisters.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <vector>

namespace {

constexpr ULONG kUnassignedCode = 0x22E2FF;
constexpr ULONG kLargeBuffer = sizeof(MESSAGE_BATCH_RECORD);

enum class Path { Queue, Caller };

struct RouteCase {
    const char *name;
    ULONG code;
    Path path;
    NTSTATUS status;       // with buffers large enough for every record
    ULONG_PTR information; // kLargeBuffer stands for "the output length"
    bool held = false;     // held by the driver until the handle closes
};

// The large input's first eight bytes (the register read) are no handle of the calling process,
// so the bank events request fails the reference and answers the input length. A fresh handle
// does not receive messages, so its open times out waiting for the reply; the connection it
// left opening is what the close then ends.
const RouteCase kRoutes[] = {
    {"START_STREAMING", IOCTL_START_STREAMING, Path::Queue, STATUS_SUCCESS, 1},
    {"STOP_STREAMING", IOCTL_STOP_STREAMING, Path::Queue, STATUS_SUCCESS, 1},
    {"GET_SETTINGS", IOCTL_GET_SETTINGS, Path::Queue, STATUS_SUCCESS, kLargeBuffer},
    {"SET_SETTINGS", IOCTL_SET_SETTINGS, Path::Queue, STATUS_SUCCESS, 0},
    {"MAP_PLAYBACK_BUFFERS", IOCTL_MAP_PLAYBACK_BUFFERS, Path::Caller, STATUS_SUCCESS, kLargeBuffer},
    {"MAP_RECORD_BUFFERS", IOCTL_MAP_RECORD_BUFFERS, Path::Caller, STATUS_SUCCESS, kLargeBuffer},
    {"UNMAP_BUFFERS", IOCTL_UNMAP_BUFFERS, Path::Caller, STATUS_SUCCESS, 1},
    {"SET_BANK_EVENTS", IOCTL_SET_BANK_EVENTS, Path::Caller, STATUS_INVALID_HANDLE, sizeof(MESSAGE_RECORD)},
    {"NOP_80A", IOCTL_NOP_80A, Path::Queue, STATUS_SUCCESS, 1},
    {"NOP_80B", IOCTL_NOP_80B, Path::Queue, STATUS_SUCCESS, 0},
    {"GET_DEVICE_INFO", IOCTL_GET_DEVICE_INFO, Path::Queue, STATUS_SUCCESS, sizeof(DEVICE_INFO_RECORD)},
    {"GET_CHANNEL_TABLE", IOCTL_GET_CHANNEL_TABLE, Path::Queue, STATUS_SUCCESS, kLargeBuffer},
    {"GET_INTERRUPT_STATISTICS", IOCTL_GET_INTERRUPT_STATISTICS, Path::Queue, STATUS_SUCCESS, kLargeBuffer},
    {"NOP_812", IOCTL_NOP_812, Path::Queue, STATUS_SUCCESS, 0},
    {"OPEN_CONNECTION", IOCTL_OPEN_CONNECTION, Path::Queue, STATUS_SUCCESS, 0},
    {"CLOSE_CONNECTION", IOCTL_CLOSE_CONNECTION, Path::Queue, STATUS_SUCCESS, 1},
    {"READ_MESSAGES", IOCTL_READ_MESSAGES, Path::Queue, STATUS_SUCCESS, 0},
    {"SEND_MESSAGE", IOCTL_SEND_MESSAGE, Path::Queue, STATUS_SUCCESS, 4 * MESSAGE_MIN_DWORDS},
    {"WAIT_MESSAGES", IOCTL_WAIT_MESSAGES, Path::Queue, STATUS_CANCELLED, 0, true},
    {"GET_CURRENT_BANK", IOCTL_GET_CURRENT_BANK, Path::Queue, STATUS_SUCCESS, kLargeBuffer},
    {"GET_DRIVER_VERSION", IOCTL_GET_DRIVER_VERSION, Path::Queue, STATUS_SUCCESS, kLargeBuffer},
    {"SET_MESSAGE_RECEIVE", IOCTL_SET_MESSAGE_RECEIVE, Path::Queue, STATUS_SUCCESS, 0},
    {"READ_REGISTER", IOCTL_READ_REGISTER, Path::Queue, STATUS_SUCCESS, kLargeBuffer},
    {"unassigned", kUnassignedCode, Path::Queue, STATUS_SUCCESS, 0},
};

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(world.Start(), STATUS_SUCCESS);
        file = world.Open();
        ASSERT_NE(file, nullptr);
    }

    kernel::IoResult Send(ULONG code, const void *input, ULONG inputLength, void *output, ULONG outputLength)
    {
        return world.Ioctl(*file, code, input, inputLength, output, outputLength);
    }

    // Every request of the table with buffers large enough for any record; the input is a
    // valid register read and a message record of four words, which other requests ignore.
    kernel::IoResult SendWithLargeBuffers(kernel::FileHandle &handle, ULONG code)
    {
        REGISTER_READ_RECORD input{KRM_REGION_CONFIG, KRM_INTERFACE_VERSION};
        MESSAGE_RECORD record{};
        std::memcpy(&record, &input, sizeof(input));
        record.dwordCount = MESSAGE_MIN_DWORDS;
        std::vector<UCHAR> output(kLargeBuffer, 0);
        return world.Ioctl(handle, code, &record, sizeof(record), output.data(), kLargeBuffer);
    }

    // A request the driver may hold: sent from another thread; if it has not completed after
    // a moment, its handle is closed, which cancels it.
    kernel::IoResult SendClosingIfHeld(kernel::FileHandle &handle, ULONG code)
    {
        auto request = std::async(std::launch::async, [&] { return SendWithLargeBuffers(handle, code); });
        if (request.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
            handle.Close(world.caller);
        }
        return request.get();
    }

    kernel::IoResult SendRoute(const RouteCase &route, kernel::FileHandle &handle)
    {
        return route.held ? SendClosingIfHeld(handle, route.code) : SendWithLargeBuffers(handle, route.code);
    }

    DriverWorld world;
    std::unique_ptr<kernel::FileHandle> file;
};

TEST_F(Dispatch, EveryCodeReachesItsHandlerAndCompletesAsTheProtocolSays)
{
    for (const RouteCase &route : kRoutes) {
        SCOPED_TRACE(route.name);
        // A held request gets a handle of its own, as closing is what ends it.
        std::unique_ptr<kernel::FileHandle> own = route.held ? world.Open() : nullptr;
        kernel::IoResult result = SendRoute(route, own ? *own : *file);
        EXPECT_EQ(result.status, route.status);
        EXPECT_EQ(result.information, route.information);
    }
}

TEST_F(Dispatch, AfterSurpriseRemovalQueuedRequestsFailWhileCallerContextRequestsKeepTheirPath)
{
    world.node->SurpriseRemove();
    for (const RouteCase &route : kRoutes) {
        SCOPED_TRACE(route.name);
        kernel::IoResult result = SendRoute(route, *file);
        if (route.path == Path::Queue) {
            EXPECT_EQ(result.status, STATUS_DELETE_PENDING);
        } else {
            EXPECT_EQ(result.status, route.status);
        }
        EXPECT_EQ(result.information, route.path == Path::Queue ? 0u : route.information);
    }
}

TEST_F(Dispatch, DriverVersionFitsFiveBytesAndRefusesThree)
{
    std::array<UCHAR, 5> version{0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    kernel::IoResult result = Send(IOCTL_GET_DRIVER_VERSION, nullptr, 0, version.data(), 5);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 5u);
    EXPECT_EQ(version, (std::array<UCHAR, 5>{1, 1, 2, 0, 0}));

    std::array<UCHAR, 3> tooShort{};
    result = Send(IOCTL_GET_DRIVER_VERSION, nullptr, 0, tooShort.data(), 3);
    EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result.information, 0u);

    result = Send(IOCTL_GET_DRIVER_VERSION, nullptr, 0, nullptr, 0);
    EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(Dispatch, ShortBuffersFollowEachRequestsRule)
{
    std::vector<UCHAR> buffer(100, 0xEE);

    // Device information succeeds with nothing written; the channel table fails.
    kernel::IoResult info = Send(IOCTL_GET_DEVICE_INFO, nullptr, 0, buffer.data(), 100);
    EXPECT_EQ(info.status, STATUS_SUCCESS);
    EXPECT_EQ(info.information, 0u);
    EXPECT_EQ(buffer, std::vector<UCHAR>(100, 0xEE));

    kernel::IoResult table = Send(IOCTL_GET_CHANNEL_TABLE, nullptr, 0, buffer.data(), 100);
    EXPECT_EQ(table.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(table.information, 0u);
}

TEST_F(Dispatch, DeviceInfoAndChannelTableCopyWhatTheDevicePublished)
{
    DEVICE_INFO_RECORD info{};
    ASSERT_EQ(Send(IOCTL_GET_DEVICE_INFO, nullptr, 0, &info, sizeof(info)).status, STATUS_SUCCESS);
    EXPECT_STREQ(info.name, "Vexlo TB Interface");
    EXPECT_STREQ(info.type, "Thunderbolt PCIe");
    EXPECT_STREQ(info.serialNumber, "VX000001");
    EXPECT_STREQ(info.model, "VX-256");
    EXPECT_EQ(info.reserved, 0u);
    EXPECT_EQ(info.id, 4660u);
    EXPECT_EQ(info.deviceVersion, 3u);

    std::vector<UCHAR> raw(300, 0xEE);
    kernel::IoResult result = Send(IOCTL_GET_CHANNEL_TABLE, nullptr, 0, raw.data(), 300);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 300u);
    CHANNEL_TABLE_RECORD table;
    std::memcpy(&table, raw.data(), sizeof(table));
    ASSERT_EQ(table.count, 8);
    EXPECT_EQ(table.zero[0] | table.zero[1] | table.zero[2], 0);
    const USHORT expectedChannels[] = {256, 256, 128, 128, 64, 64, 32, 32};
    for (ULONG i = 0; i < 8; ++i) {
        EXPECT_EQ(table.entries[i].rateCode, i);
        EXPECT_EQ(table.entries[i].maxChannels, expectedChannels[i]);
        EXPECT_EQ(table.entries[i].zero, 0);
    }
    EXPECT_EQ(table.entries[8].rateCode, 0u);
    EXPECT_EQ(raw[sizeof(CHANNEL_TABLE_RECORD)], 0xEE) << "nothing is written past the record";
}

// The message thread polls the mailbox in the background while a handle is open.
std::vector<hardware::RegisterAccess> AccessesBesideMailboxPolls(const std::vector<hardware::RegisterAccess> &log)
{
    std::vector<hardware::RegisterAccess> accesses;
    for (const hardware::RegisterAccess &access : log) {
        if (access.region != KRM_REGION_CONFIG || access.offset != KRM_MBOX_RX_STATUS) {
            accesses.push_back(access);
        }
    }
    return accesses;
}

struct RegisterReadCase {
    const char *name;
    ULONG region;
    ULONG offset;
    NTSTATUS status;
};

TEST_F(Dispatch, RegisterReadsStayInsideTheMappedRegions)
{
    world.device.SetPcieLoad(0x1234);
    const RegisterReadCase cases[] = {
        {"load register", 0, KRM_PCIE_LOAD, STATUS_SUCCESS},
        {"last word of region 0", 0, 0x4000 - 4, STATUS_SUCCESS},
        {"straddles the end of region 0", 0, 0x4000 - 3, STATUS_INVALID_PARAMETER},
        {"past region 0", 0, 0x4000, STATUS_INVALID_PARAMETER},
        {"last word of region 2", 2, 0x1000 - 4, STATUS_SUCCESS},
        {"past region 2", 2, 0x1000, STATUS_INVALID_PARAMETER},
        {"region 3", 3, 0, STATUS_INVALID_PARAMETER},
        {"offset that wraps", 1, 0xFFFFFFFE, STATUS_INVALID_PARAMETER},
    };
    for (const RegisterReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        world.device.Log().Clear();
        REGISTER_READ_RECORD input{c.region, c.offset};
        ULONG value = 0xEEEEEEEE;
        kernel::IoResult result = Send(IOCTL_READ_REGISTER, &input, sizeof(input), &value, sizeof(value));
        EXPECT_EQ(result.status, c.status);
        auto accesses = AccessesBesideMailboxPolls(world.device.Log().Entries());
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(result.information, sizeof(ULONG));
            ASSERT_EQ(accesses.size(), 1u);
            EXPECT_EQ(accesses[0].region, c.region);
            EXPECT_EQ(accesses[0].offset, c.offset);
            EXPECT_EQ(accesses[0].width, 4u);
            EXPECT_EQ(value, world.device.PeekRegister(c.region, c.offset));
        } else {
            EXPECT_EQ(result.information, 0u);
            EXPECT_TRUE(accesses.empty()) << "a refused read touches no register";
            EXPECT_EQ(value, 0xEEEEEEEE);
        }
    }
    REGISTER_READ_RECORD load{0, KRM_PCIE_LOAD};
    ULONG value = 0;
    Send(IOCTL_READ_REGISTER, &load, sizeof(load), &value, sizeof(value));
    EXPECT_EQ(value, 0x1234u);
}

TEST_F(Dispatch, RegisterReadNeedsItsWholeRecordAndReply)
{
    REGISTER_READ_RECORD input{0, KRM_PCIE_LOAD};
    ULONG value = 0;
    EXPECT_EQ(Send(IOCTL_READ_REGISTER, &input, 7, &value, 4).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Send(IOCTL_READ_REGISTER, &input, 8, &value, 3).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Send(IOCTL_READ_REGISTER, nullptr, 0, &value, 4).status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(Dispatch, HandleWithoutReadAndWriteAccessIsDenied)
{
    std::unique_ptr<kernel::FileHandle> readOnly;
    ASSERT_EQ(kernel::FileHandle::Open(*world.node, world.caller, kernel::kFileReadData, readOnly), STATUS_SUCCESS);
    UCHAR version[5];
    kernel::IoResult result = readOnly->DeviceIoControl(world.caller, IOCTL_GET_DRIVER_VERSION, nullptr, 0, version, 5);
    EXPECT_EQ(result.status, STATUS_ACCESS_DENIED);
}

TEST_F(Dispatch, SecondHandleWorksBesideTheFirst)
{
    auto second = world.Open();
    UCHAR version[5];
    EXPECT_EQ(world.Ioctl(*second, IOCTL_GET_DRIVER_VERSION, nullptr, 0, version, 5).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(IOCTL_GET_DRIVER_VERSION, nullptr, 0, version, 5).status, STATUS_SUCCESS);
}

} // namespace
