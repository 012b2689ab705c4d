// The caller's own buffers of a METHOD_NEITHER request: retrieved and probed in the caller's
// context, reached through the memory object of the probe, and out of reach on any other thread.
#include "TestDriver.h"
#include "UserPages.h"

#include <array>
#include <cstring>
#include <functional>

namespace {

using kernel::UserAccess;
using UserBuffers = DriverTest;

constexpr ULONG kNeither = TestCode(0x900, METHOD_NEITHER);
constexpr ULONG kOutDirect = TestCode(0x901, METHOD_OUT_DIRECT);

using RequestCall = std::function<NTSTATUS(WDFREQUEST)>;

RequestCall RetrieveOutput(size_t minimumLength)
{
    return [minimumLength](WDFREQUEST request) {
        PVOID buffer;
        return WdfRequestRetrieveUnsafeUserOutputBuffer(request, minimumLength, &buffer, nullptr);
    };
}

RequestCall Probe(UserAccess access, PVOID buffer, size_t length, bool withMemoryObject = true)
{
    return [=](WDFREQUEST request) {
        WDFMEMORY memory;
        WDFMEMORY *place = withMemoryObject ? &memory : nullptr;
        return access == UserAccess::Read ? WdfRequestProbeAndLockUserBufferForRead(request, buffer, length, place)
                                          : WdfRequestProbeAndLockUserBufferForWrite(request, buffer, length, place);
    };
}

// Runs `call` in the caller's context and completes the request there.
void InCallerContext(DriverHooks &hooks, NTSTATUS &status, RequestCall call)
{
    hooks.inCallerContext = [&status, call](WDFDEVICE, WDFREQUEST request) {
        status = call(request);
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
}

TEST_F(UserBuffers, AreTheCallersOwnInItsContextAndOutOfReachOnTheQueuesThread)
{
    std::array<ULONG, 4> input{1, 2, 3, 4};
    std::array<ULONG, 4> output{};
    PVOID seenInput = nullptr;
    PVOID seenOutput = nullptr;
    std::array<ULONG, 4> readThroughMemory{};
    NTSTATUS queueRetrieval = STATUS_PENDING;
    NTSTATUS queueProbe = STATUS_PENDING;

    hooks.inCallerContext = [&](WDFDEVICE device, WDFREQUEST request) {
        size_t length = 0;
        WDFMEMORY memory;
        EXPECT_EQ(WdfRequestRetrieveUnsafeUserInputBuffer(request, sizeof(input), &seenInput, &length), STATUS_SUCCESS);
        EXPECT_EQ(length, sizeof(input));
        if (WdfRequestProbeAndLockUserBufferForRead(request, seenInput, length, &memory) == STATUS_SUCCESS) {
            size_t size = 0;
            std::memcpy(readThroughMemory.data(), WdfMemoryGetBuffer(memory, &size), sizeof(readThroughMemory));
            EXPECT_EQ(size, sizeof(input));
        }
        EXPECT_EQ(WdfRequestRetrieveUnsafeUserOutputBuffer(request, sizeof(output), &seenOutput, &length),
                  STATUS_SUCCESS);
        if (WdfRequestProbeAndLockUserBufferForWrite(request, seenOutput, length, &memory) == STATUS_SUCCESS) {
            std::memset(WdfMemoryGetBuffer(memory, nullptr), 0x99, sizeof(output));
        }
        EXPECT_EQ(WdfDeviceEnqueueRequest(device, request), STATUS_SUCCESS);
    };
    hooks.deviceControl = [&](WDFQUEUE, WDFREQUEST request, ULONG) {
        queueRetrieval = RetrieveOutput(sizeof(output))(request);
        queueProbe = Probe(UserAccess::Write, seenOutput, sizeof(output))(request);
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    ASSERT_NO_FATAL_FAILURE(LoadAndStart());
    auto file = Open(local);

    EXPECT_EQ(Send(*file, kNeither, input.data(), sizeof(input), output.data(), sizeof(output)).status, STATUS_SUCCESS);
    EXPECT_EQ(seenInput, input.data());
    EXPECT_EQ(seenOutput, output.data());
    EXPECT_EQ(readThroughMemory, input);
    EXPECT_EQ(output, (std::array<ULONG, 4>{0x99999999, 0x99999999, 0x99999999, 0x99999999}));
    EXPECT_EQ(queueRetrieval, STATUS_INVALID_DEVICE_REQUEST) << "the queue's thread is not the caller's";
    EXPECT_EQ(queueProbe, STATUS_ACCESS_VIOLATION);
}

TEST_F(UserBuffers, RetrievalAndProbesRefuseWhatTheyCannotServe)
{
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
    NTSTATUS status = STATUS_PENDING;
    RequestCall current;
    InCallerContext(hooks, status, [&current](WDFREQUEST request) { return current(request); });
    ASSERT_NO_FATAL_FAILURE(LoadAndStart());
    auto file = Open(local);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        current = c.call;
        std::array<UCHAR, 16> input{};
        std::array<UCHAR, 16> output{};
        Send(*file, kNeither, input.data(), 16, output.data(), 16);
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(UserBuffers, OnlyNeitherRequestsHaveThem)
{
    NTSTATUS status = STATUS_PENDING;
    InCallerContext(hooks, status, RetrieveOutput(1));
    ASSERT_NO_FATAL_FAILURE(LoadAndStart());
    auto file = Open(local);
    std::array<UCHAR, 16> output{};
    Send(*file, kOutDirect, nullptr, 0, output.data(), 16);
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(UserBuffers, AProcessTheKernelCannotReachFailsEveryProbe)
{
    UserPages pages;
    NTSTATUS status = STATUS_PENDING;
    InCallerContext(hooks, status, Probe(UserAccess::Read, pages.Writable(), 16));
    ASSERT_NO_FATAL_FAILURE(LoadAndStart());
    FixedCaller elsewhere(1111);
    auto file = Open(elsewhere);
    std::array<UCHAR, 16> input{};
    file->DeviceIoControl(elsewhere, kNeither, input.data(), 16, nullptr, 0);
    EXPECT_EQ(status, STATUS_ACCESS_VIOLATION);
}

} // namespace
