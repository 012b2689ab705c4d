// Requests: completion rules, buffer retrieval by transfer method, the buffered copy back to
// the caller, and the checks the I/O manager makes before the driver sees a request.
#include "TestDriver.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr ULONG kReadWrite = FILE_READ_ACCESS | FILE_WRITE_ACCESS;
constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005L);

using IoRequests = DriverTest;
using IoRequestsDeathTest = DriverTest;

struct BadCompletionCase {
    const char *name;
    ULONG code;
    const char *stop;
};

TEST_F(IoRequestsDeathTest, CompletingTwiceOrWithPendingStopsTheKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const BadCompletionCase cases[] = {
        {"twice", TestCode(0x810, METHOD_BUFFERED), "kernel stop: request .* completed twice"},
        {"pending", TestCode(0x811, METHOD_BUFFERED), "kernel stop: request .* completed with STATUS_PENDING"},
    };
    // Completed in the caller's context, on the sending thread, so that the second completion
    // comes before the first one can return the request to the sender.
    hooks.inCallerContext = [&](WDFDEVICE, WDFREQUEST request) {
        WDF_REQUEST_PARAMETERS parameters;
        WDF_REQUEST_PARAMETERS_INIT(&parameters);
        WdfRequestGetParameters(request, &parameters);
        if (parameters.Parameters.DeviceIoControl.IoControlCode == cases[0].code) {
            WdfRequestComplete(request, STATUS_SUCCESS);
            WdfRequestComplete(request, STATUS_SUCCESS);
        } else {
            WdfRequestComplete(request, STATUS_PENDING);
        }
    };
    ASSERT_NO_FATAL_FAILURE(LoadAndStart());
    auto file = Open(local);
    for (const BadCompletionCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(Send(*file, c.code), c.stop);
    }
}

enum class Which { Input, Output };

struct RetrievalCase {
    const char *name;
    ULONG method;
    ULONG inputLength;
    ULONG outputLength;
    Which which;
    size_t minimum;
    NTSTATUS status;
};

TEST_F(IoRequests, BufferRetrievalChecksLengthAndTransferMethod)
{
    const RetrievalCase cases[] = {
        {"buffered input of zero length", METHOD_BUFFERED, 0, 8, Which::Input, 0, STATUS_BUFFER_TOO_SMALL},
        {"buffered input shorter than required", METHOD_BUFFERED, 4, 8, Which::Input, 8, STATUS_BUFFER_TOO_SMALL},
        {"buffered input as long as required", METHOD_BUFFERED, 8, 0, Which::Input, 8, STATUS_SUCCESS},
        {"buffered output of zero length", METHOD_BUFFERED, 8, 0, Which::Output, 0, STATUS_BUFFER_TOO_SMALL},
        {"buffered output shorter than required", METHOD_BUFFERED, 0, 4, Which::Output, 8, STATUS_BUFFER_TOO_SMALL},
        {"buffered output longer than required", METHOD_BUFFERED, 0, 16, Which::Output, 8, STATUS_SUCCESS},
        {"direct input", METHOD_IN_DIRECT, 8, 8, Which::Input, 8, STATUS_SUCCESS},
        {"direct output shorter than required", METHOD_OUT_DIRECT, 8, 4, Which::Output, 8, STATUS_BUFFER_TOO_SMALL},
        {"direct output as long as required", METHOD_OUT_DIRECT, 0, 8, Which::Output, 8, STATUS_SUCCESS},
        {"neither, input", METHOD_NEITHER, 8, 8, Which::Input, 0, STATUS_INVALID_DEVICE_REQUEST},
        {"neither, output", METHOD_NEITHER, 8, 8, Which::Output, 0, STATUS_INVALID_DEVICE_REQUEST},
    };
    const RetrievalCase *current = nullptr;
    NTSTATUS status = STATUS_PENDING;
    PVOID buffer = nullptr;
    size_t length = 0;
    std::vector<UCHAR> contents; // the system buffer goes with the request
    hooks.deviceControl = [&](WDFQUEUE, WDFREQUEST request, ULONG) {
        buffer = &buffer; // anything but null, to see that failure clears it
        length = 0;
        status = current->which == Which::Input
                     ? WdfRequestRetrieveInputBuffer(request, current->minimum, &buffer, &length)
                     : WdfRequestRetrieveOutputBuffer(request, current->minimum, &buffer, &length);
        if (NT_SUCCESS(status) && buffer != nullptr) {
            contents.assign(static_cast<UCHAR *>(buffer), static_cast<UCHAR *>(buffer) + length);
        }
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    ASSERT_NO_FATAL_FAILURE(LoadAndStart());
    auto file = Open(local);

    for (const RetrievalCase &c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        std::vector<UCHAR> input(c.inputLength, 0x5A);
        std::vector<UCHAR> output(c.outputLength, 0);
        ASSERT_EQ(
            Send(*file, TestCode(0x801, c.method), input.data(), c.inputLength, output.data(), c.outputLength).status,
            STATUS_SUCCESS);
        EXPECT_EQ(status, c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(buffer, nullptr);
            continue;
        }
        ASSERT_NE(buffer, nullptr);
        if (c.which == Which::Input) {
            EXPECT_EQ(length, c.inputLength);
            EXPECT_EQ(contents, input);
        } else {
            EXPECT_EQ(length, c.outputLength);
            if (c.method == METHOD_OUT_DIRECT) {
                EXPECT_EQ(buffer, output.data()) << "direct output is the caller's own buffer";
            }
        }
    }
}

struct CopyBackCase {
    const char *name;
    NTSTATUS status;
    ULONG_PTR information;
    const char *expected;
};

// The driver fills its whole 8-byte output; the caller's buffer has guard bytes beyond it.
class IoBufferedOutput : public DriverTest {
protected:
    void SetUp() override
    {
        hooks.deviceControl = [&](WDFQUEUE, WDFREQUEST request, ULONG) {
            PVOID buffer = nullptr;
            EXPECT_EQ(WdfRequestRetrieveOutputBuffer(request, 8, &buffer, nullptr), STATUS_SUCCESS);
            if (buffer != nullptr) {
                std::memcpy(buffer, "12345678", 8);
            }
            WdfRequestCompleteWithInformation(request, current.status, current.information);
        };
        ASSERT_NO_FATAL_FAILURE(LoadAndStart());
        file = Open(local);
    }

    void TearDown() override
    {
        file.reset();
        DriverTest::TearDown();
    }

    // What the caller's 8-byte buffer and its guard hold after the request.
    std::string SendFor(const CopyBackCase &c, kernel::IoResult &result)
    {
        current = c;
        std::string output = "zzzzzzzzgggggggg";
        result = Send(*file, kBufferedCode, nullptr, 0, output.data(), 8);
        return output;
    }

    CopyBackCase current{};
    std::unique_ptr<kernel::FileHandle> file;
};

TEST_F(IoBufferedOutput, IsCopiedBackOnlyUpToTheInformation)
{
    const CopyBackCase cases[] = {
        {"nothing reported", STATUS_SUCCESS, 0, "zzzzzzzz"},
        {"part of the buffer", STATUS_SUCCESS, 3, "123zzzzz"},
        {"the whole buffer", STATUS_SUCCESS, 8, "12345678"},
        {"more than the buffer", STATUS_SUCCESS, 64, "12345678"},
        {"a warning status", kStatusBufferOverflow, 3, "123zzzzz"},
    };
    for (const CopyBackCase &c : cases) {
        SCOPED_TRACE(c.name);
        kernel::IoResult result{};
        std::string output = SendFor(c, result);
        EXPECT_EQ(result.status, c.status);
        if (c.information <= 8) {
            EXPECT_EQ(result.information, c.information);
        }
        EXPECT_EQ(output, std::string(c.expected) + "gggggggg");
    }
}

// An error status leaves the caller's buffer alone; only success and warnings copy back.
TEST_F(IoBufferedOutput, IsNotCopiedBackOnAnErrorStatus)
{
    kernel::IoResult result{};
    std::string output = SendFor({"an error status", STATUS_UNSUCCESSFUL, 3, nullptr}, result);
    EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(output, "zzzzzzzzgggggggg");
}

struct ManagerCheckCase {
    const char *name;
    ACCESS_MASK handleAccess;
    ULONG method;
    ULONG codeAccess;
    bool nullInput;
    bool nullOutput;
    NTSTATUS status; // STATUS_SUCCESS: the request reaches the driver
};

TEST_F(IoRequests, IoManagerChecksAccessAndBuffersBeforeTheDriverSeesTheRequest)
{
    using kernel::kFileReadData;
    using kernel::kFileWriteData;
    const ManagerCheckCase cases[] = {
        {"read-write code, read-only handle", kFileReadData, METHOD_BUFFERED, kReadWrite, false, false,
         STATUS_ACCESS_DENIED},
        {"read-write code, write-only handle", kFileWriteData, METHOD_BUFFERED, kReadWrite, false, false,
         STATUS_ACCESS_DENIED},
        {"write code, read-only handle", kFileReadData, METHOD_BUFFERED, FILE_WRITE_ACCESS, false, false,
         STATUS_ACCESS_DENIED},
        {"read code, read-only handle", kFileReadData, METHOD_BUFFERED, FILE_READ_ACCESS, false, false, STATUS_SUCCESS},
        {"read-write code, read-write handle", kFileReadData | kFileWriteData, METHOD_BUFFERED, kReadWrite, false,
         false, STATUS_SUCCESS},
        {"any-access code, handle without access", 0, METHOD_BUFFERED, FILE_ANY_ACCESS, false, false, STATUS_SUCCESS},
        {"null input with a length, buffered", kFileReadData, METHOD_BUFFERED, FILE_ANY_ACCESS, true, false,
         STATUS_ACCESS_VIOLATION},
        {"null output with a length, buffered", kFileReadData, METHOD_BUFFERED, FILE_ANY_ACCESS, false, true,
         STATUS_ACCESS_VIOLATION},
        {"null output with a length, direct", kFileReadData, METHOD_OUT_DIRECT, FILE_ANY_ACCESS, false, true,
         STATUS_ACCESS_VIOLATION},
        {"null input with a length, neither", kFileReadData, METHOD_NEITHER, FILE_ANY_ACCESS, true, false,
         STATUS_SUCCESS},
    };
    int presented = 0;
    hooks.deviceControl = [&](WDFQUEUE, WDFREQUEST request, ULONG) {
        ++presented;
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    ASSERT_NO_FATAL_FAILURE(LoadAndStart());

    for (const ManagerCheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto file = Open(local, c.handleAccess);
        ASSERT_NE(file, nullptr);
        UCHAR input[8] = {}, output[8] = {};
        presented = 0;
        kernel::IoResult result = Send(*file, TestCode(0x802, c.method, c.codeAccess), c.nullInput ? nullptr : input,
                                       sizeof(input), c.nullOutput ? nullptr : output, sizeof(output));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(presented, c.status == STATUS_SUCCESS ? 1 : 0);
    }
}

// A sender that finds its request completed may delete it at once, so completion must not
// touch the request after waking the sender. The thread sanitizer sees a violation; the
// address sanitizer cannot, since the freed memory is only touched inside pthread calls.
TEST_F(IoRequests, CompletionThatRacesTheSendersWaitLeavesNoDanglingAccess)
{
    std::atomic<bool> completing{false};
    hooks.inCallerContext = [&](WDFDEVICE device, WDFREQUEST request) {
        EXPECT_EQ(WdfDeviceEnqueueRequest(device, request), STATUS_SUCCESS);
        // Return, and so reach the wait, just as the queue completes the request.
        auto deadline = std::chrono::steady_clock::now() + kHangTimeout;
        while (!completing.exchange(false)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the queue never presented the request";
                std::abort();
            }
        }
    };
    hooks.deviceControl = [&](WDFQUEUE, WDFREQUEST request, ULONG) {
        completing = true;
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    ASSERT_NO_FATAL_FAILURE(LoadAndStart());
    auto file = Open(local);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(Send(*file, kBufferedCode).status, STATUS_SUCCESS);
    }
}

} // namespace
