// File objects: create decides the open in the opener's context, cleanup runs in the closer's
// context, and close waits for the requests still in flight on the handle.
#include "TestDriver.h"

#include <algorithm>
#include <thread>

namespace {

constexpr ACCESS_MASK kReadWriteData = kernel::kFileReadData | kernel::kFileWriteData;

struct CreateCase {
    const char *name;
    NTSTATUS status;
};

class CreateCallback : public DriverTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateCallback, RunsInTheOpenersContextAndItsStatusDecidesTheOpen)
{
    std::thread::id createThread;
    ULONG_PTR createProcess = 0;
    WDF_REQUEST_PARAMETERS parameters;
    WDFFILEOBJECT created = nullptr;
    bool contextZeroed = false;
    WDFOBJECT cleanedUp = nullptr;
    hooks.fileCreate = [&](WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT fileObject) {
        createThread = std::this_thread::get_id();
        createProcess = CurrentProcessId();
        WDF_REQUEST_PARAMETERS_INIT(&parameters);
        WdfRequestGetParameters(request, &parameters);
        created = fileObject;
        const ULONG64 *words = GetFileContext(fileObject)->words;
        contextZeroed = std::all_of(words, words + ARRAYSIZE(FileContext::words), [](ULONG64 w) { return w == 0; });
        WdfRequestComplete(request, GetParam().status);
    };
    hooks.fileObjectCleanup = [&](WDFOBJECT object) { cleanedUp = object; };
    ASSERT_NO_FATAL_FAILURE(LoadAndStart());

    FixedCaller opener(1111);
    std::unique_ptr<kernel::FileHandle> file;
    EXPECT_EQ(kernel::FileHandle::Open(*node, opener, kReadWriteData, file), GetParam().status);

    EXPECT_EQ(createThread, std::this_thread::get_id());
    EXPECT_EQ(createProcess, 1111u);
    EXPECT_EQ(parameters.Type, WdfRequestTypeCreate);
    EXPECT_EQ(parameters.Parameters.Create.DesiredAccess, kReadWriteData);
    EXPECT_TRUE(contextZeroed);
    if (NT_SUCCESS(GetParam().status)) {
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->FileObject(), created);
        EXPECT_EQ(cleanedUp, nullptr);
        file.reset();
    } else {
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(cleanedUp, created) << "a refused open leaves no file object behind";
    }
    // Removal stops the kernel while any handle is counted open.
    node->Remove();
    EXPECT_EQ(node->State(), kernel::DeviceState::Removed);
}

INSTANTIATE_TEST_SUITE_P(IoFileObjects, CreateCallback,
                         ::testing::Values(CreateCase{"Succeeds", STATUS_SUCCESS},
                                           CreateCase{"AccessDenied", STATUS_ACCESS_DENIED},
                                           CreateCase{"InsufficientResources", STATUS_INSUFFICIENT_RESOURCES}),
                         CaseName());

struct CloseCase {
    const char *name;
    bool closedExplicitly; // else the handle is dropped, and closed as its process's handles are
    ULONG_PTR cleanupProcess;
};

class HandleClose : public DriverTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(HandleClose, CleanupRunsInTheClosersContextThenCloseThenTheObjectCleanup)
{
    std::thread::id cleanupThread;
    ULONG_PTR cleanupProcess = 0;
    hooks.fileCleanup = [&](WDFFILEOBJECT) {
        cleanupThread = std::this_thread::get_id();
        cleanupProcess = CurrentProcessId();
        journal.Add("cleanup");
    };
    hooks.fileClose = [&](WDFFILEOBJECT) { journal.Add("close"); };
    hooks.fileObjectCleanup = [&](WDFOBJECT) { journal.Add("file object cleanup"); };
    ASSERT_NO_FATAL_FAILURE(LoadAndStart());
    FixedCaller opener(1111);
    FixedCaller closer(2222);
    auto file = Open(opener);
    ASSERT_NE(file, nullptr);

    if (GetParam().closedExplicitly) {
        file->Close(closer);
    }
    file.reset();

    EXPECT_EQ(cleanupThread, std::this_thread::get_id());
    EXPECT_EQ(cleanupProcess, GetParam().cleanupProcess);
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"cleanup", "close", "file object cleanup"}));
}

INSTANTIATE_TEST_SUITE_P(IoFileObjects, HandleClose,
                         ::testing::Values(CloseCase{"ByAnotherProcess", true, 2222},
                                           CloseCase{"DroppedWithoutClose", false, 1111}),
                         CaseName());

using IoFileObjects = DriverTest;

TEST_F(IoFileObjects, CloseWaitsForTheRequestInFlightOnTheHandle)
{
    hooks.deviceControl = [&](WDFQUEUE, WDFREQUEST request, ULONG) {
        journal.Add("presented");
        journal.Await("cleanup");
        journal.Add("completing");
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    hooks.fileCleanup = [&](WDFFILEOBJECT) { journal.Add("cleanup"); };
    hooks.fileClose = [&](WDFFILEOBJECT) { journal.Add("close"); };
    ASSERT_NO_FATAL_FAILURE(LoadAndStart());
    auto file = Open(local);

    auto sender = InBackground([&] { return Send(*file, kBufferedCode); });
    journal.Await("presented");
    file->Close(local);

    EXPECT_EQ(Finish(sender).status, STATUS_SUCCESS);
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"presented", "cleanup", "completing", "close"}));
}

} // namespace
