// The framework's caller-context path, seen through a driver of a few lines: its hook runs what
// the test hands it, then forwards the request to its queue, whose handler does the same on the
// queue's thread before completing the request.
#include "UserPages.h"

#include <hardware/SimulatedDevice.h>
#include <kernel/Caller.h>
#include <kernel/DeviceNode.h>
#include <kernel/FileHandle.h>
#include <kernel/LoadedDriver.h>
#include <wdf.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>

namespace {

std::function<void(WDFREQUEST)> inCallerContext;
std::function<void(WDFREQUEST)> inQueue;

VOID ProbeInCallerContext(WDFDEVICE Device, WDFREQUEST Request)
{
    inCallerContext(Request);
    NTSTATUS status = WdfDeviceEnqueueRequest(Device, Request);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
    }
}

VOID ProbeDeviceControl(WDFQUEUE, WDFREQUEST Request, size_t, size_t, ULONG)
{
    inQueue(Request);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

NTSTATUS ProbeDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    WDFDEVICE device;
    WDF_IO_QUEUE_CONFIG queueConfig;

    WdfDeviceInitSetIoInCallerContextCallback(DeviceInit, ProbeInCallerContext);
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchSequential);
    queueConfig.EvtIoDeviceControl = ProbeDeviceControl;
    return WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
}

NTSTATUS ProbeDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, ProbeDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

constexpr ULONG kNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kOutDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);

class CallerContext : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(kernel::LoadedDriver::Load(ProbeDriverEntry, u"CallerContextProbe", driver), STATUS_SUCCESS);
        node = std::make_unique<kernel::DeviceNode>(*driver, device);
        ASSERT_EQ(node->Add(), STATUS_SUCCESS);
        ASSERT_EQ(node->Start(), STATUS_SUCCESS);
        ASSERT_EQ(kernel::FileHandle::Open(*node, caller, kernel::kFileReadData | kernel::kFileWriteData, file),
                  STATUS_SUCCESS);
        inCallerContext = [](WDFREQUEST) {};
        inQueue = [](WDFREQUEST) {};
    }

    void TearDown() override
    {
        if (file != nullptr) {
            file->Close(caller);
        }
        inCallerContext = nullptr;
        inQueue = nullptr;
    }

    kernel::LocalProcessCaller caller;
    hardware::SimulatedDevice device;
    std::unique_ptr<kernel::LoadedDriver> driver;
    std::unique_ptr<kernel::DeviceNode> node;
    std::unique_ptr<kernel::FileHandle> file;
};

TEST_F(CallerContext, TheCallersOwnBuffersAreReachableThereAndNowhereElse)
{
    std::array<ULONG, 4> input{1, 2, 3, 4};
    std::array<ULONG, 4> output{};
    PVOID seenInput = nullptr;
    PVOID seenOutput = nullptr;
    std::array<ULONG, 4> readThroughMemory{};
    NTSTATUS queueRetrieval = STATUS_SUCCESS;
    NTSTATUS queueProbe = STATUS_SUCCESS;

    inCallerContext = [&](WDFREQUEST request) {
        size_t length = 0;
        WDFMEMORY memory;
        ASSERT_EQ(WdfRequestRetrieveUnsafeUserInputBuffer(request, sizeof(input), &seenInput, &length), STATUS_SUCCESS);
        EXPECT_EQ(length, sizeof(input));
        ASSERT_EQ(WdfRequestProbeAndLockUserBufferForRead(request, seenInput, length, &memory), STATUS_SUCCESS);
        size_t size = 0;
        std::memcpy(readThroughMemory.data(), WdfMemoryGetBuffer(memory, &size), sizeof(readThroughMemory));
        EXPECT_EQ(size, sizeof(input));

        ASSERT_EQ(WdfRequestRetrieveUnsafeUserOutputBuffer(request, sizeof(output), &seenOutput, &length),
                  STATUS_SUCCESS);
        ASSERT_EQ(WdfRequestProbeAndLockUserBufferForWrite(request, seenOutput, length, &memory), STATUS_SUCCESS);
        std::memset(WdfMemoryGetBuffer(memory, nullptr), 0x99, sizeof(output));
    };
    inQueue = [&](WDFREQUEST request) {
        PVOID buffer;
        WDFMEMORY memory;
        queueRetrieval = WdfRequestRetrieveUnsafeUserOutputBuffer(request, sizeof(output), &buffer, nullptr);
        queueProbe = WdfRequestProbeAndLockUserBufferForWrite(request, seenOutput, sizeof(output), &memory);
    };

    kernel::IoResult result =
        file->DeviceIoControl(caller, kNeither, input.data(), sizeof(input), output.data(), sizeof(output));
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(seenInput, input.data());
    EXPECT_EQ(seenOutput, output.data());
    EXPECT_EQ(readThroughMemory, input);
    EXPECT_EQ(output, (std::array<ULONG, 4>{0x99999999, 0x99999999, 0x99999999, 0x99999999}));
    EXPECT_EQ(queueRetrieval, STATUS_INVALID_DEVICE_REQUEST) << "the queue's thread is not the caller's";
    EXPECT_EQ(queueProbe, STATUS_ACCESS_VIOLATION);
}

using RequestCall = std::function<NTSTATUS(WDFREQUEST)>;

RequestCall RetrieveOutput(size_t minimumLength)
{
    return [minimumLength](WDFREQUEST request) {
        PVOID buffer;
        return WdfRequestRetrieveUnsafeUserOutputBuffer(request, minimumLength, &buffer, nullptr);
    };
}

RequestCall Probe(kernel::UserAccess access, PVOID buffer, size_t length, bool withMemoryObject = true)
{
    return [=](WDFREQUEST request) {
        WDFMEMORY memory;
        WDFMEMORY *place = withMemoryObject ? &memory : nullptr;
        return access == kernel::UserAccess::Read
                   ? WdfRequestProbeAndLockUserBufferForRead(request, buffer, length, place)
                   : WdfRequestProbeAndLockUserBufferForWrite(request, buffer, length, place);
    };
}

TEST_F(CallerContext, RetrievalAndProbesRefuseWhatTheyCannotServe)
{
    using kernel::UserAccess;
    UserPages pages;
    const struct {
        const char *name;
        RequestCall call;
        NTSTATUS status;
    } cases[] = {
        {"output shorter than required", RetrieveOutput(17), STATUS_BUFFER_TOO_SMALL},
        {"no place for the buffer",
         [](WDFREQUEST r) { return WdfRequestRetrieveUnsafeUserInputBuffer(r, 1, nullptr, nullptr); },
         STATUS_INVALID_PARAMETER},
        {"probe of no bytes", Probe(UserAccess::Write, pages.Writable(), 0), STATUS_INVALID_USER_BUFFER},
        {"probe without a place for the memory object", Probe(UserAccess::Read, pages.Writable(), 16, false),
         STATUS_INVALID_PARAMETER},
        {"probe for write of a read-only page", Probe(UserAccess::Write, pages.ReadOnly(), 16),
         STATUS_ACCESS_VIOLATION},
        {"probe that runs into a missing page", Probe(UserAccess::Read, pages.Missing() - 8, 16),
         STATUS_ACCESS_VIOLATION},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NTSTATUS status = STATUS_PENDING;
        inCallerContext = [&](WDFREQUEST request) { status = c.call(request); };
        std::array<UCHAR, 16> input{};
        std::array<UCHAR, 16> output{};
        file->DeviceIoControl(caller, kNeither, input.data(), 16, output.data(), 16);
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(CallerContext, OnlyNeitherRequestsHaveUnsafeBuffers)
{
    NTSTATUS status = STATUS_PENDING;
    inCallerContext = [&](WDFREQUEST request) { status = RetrieveOutput(1)(request); };
    std::array<UCHAR, 16> output{};
    file->DeviceIoControl(caller, kOutDirect, nullptr, 0, output.data(), 16);
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
}

} // namespace
