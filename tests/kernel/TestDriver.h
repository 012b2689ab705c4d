// A small driver for testing the kernel: its callbacks forward to hooks that each test sets,
// and a fixture that loads it, plugs in a fake device and opens handles on it.
#pragma once

#include "FakeBusDevice.h"

#include <kernel/Caller.h>
#include <kernel/DeviceNode.h>
#include <kernel/FileHandle.h>
#include <kernel/LoadedDriver.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Every wait in these tests is bounded by this; running out means the kernel hung.
constexpr std::chrono::seconds kHangTimeout{20};

// What the test driver does in each callback. Unset hooks take the plain path: requests and
// creates complete with success, the rest do nothing.
struct DriverHooks {
    WDF_IO_QUEUE_DISPATCH_TYPE dispatch = WdfIoQueueDispatchSequential;
    WDF_TRI_STATE powerManaged = WdfUseDefault;
    // Registered only when set, since its presence changes how requests reach the queue.
    std::function<void(WDFDEVICE, WDFREQUEST)> inCallerContext;
    std::function<void(WDFQUEUE, WDFREQUEST, ULONG ioControlCode)> deviceControl;
    std::function<void(WDFDEVICE, WDFREQUEST, WDFFILEOBJECT)> fileCreate;
    std::function<void(WDFFILEOBJECT)> fileCleanup;
    std::function<void(WDFFILEOBJECT)> fileClose;
    // The cleanup callback of the file object attributes.
    std::function<void(WDFOBJECT)> fileObjectCleanup;
    std::function<void(WDFDEVICE)> d0Entry;
    std::function<void(WDFDEVICE)> d0Exit;
    std::function<void(WDFDEVICE)> prepareHardware;
    std::function<void(WDFDEVICE)> releaseHardware;
    // The synchronization scope of the device's attributes.
    WDF_SYNCHRONIZATION_SCOPE synchronizationScope = WdfSynchronizationScopeInheritFromParent;
};

// The hooks of the test driver; tests set them before the driver adds a device.
DriverHooks &TestDriverHooks();

NTSTATUS TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The file objects of the test driver carry this context.
struct FileContext {
    ULONG64 words[8];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FileContext, GetFileContext)

// Control codes of the test driver; only their transfer method and access matter.
constexpr ULONG TestCode(ULONG function, ULONG method, ULONG access = FILE_ANY_ACCESS)
{
    return CTL_CODE(FILE_DEVICE_UNKNOWN, function, method, access);
}
constexpr ULONG kBufferedCode = TestCode(0x800, METHOD_BUFFERED);

// A process other than this one, known by its id.
class FixedCaller final : public kernel::Caller {
public:
    explicit FixedCaller(ULONG_PTR processId) : processId_(processId) {}
    HANDLE ProcessId() const override { return reinterpret_cast<HANDLE>(processId_); }

private:
    ULONG_PTR processId_;
};

// PsGetCurrentProcessId as a number: the process the current code runs on behalf of.
ULONG_PTR CurrentProcessId();

// What the driver saw, in order, shared between the test and the kernel's threads.
class Journal {
public:
    void Add(std::string entry);
    // Waits until the entry has been added; stops the test program if it never is.
    void Await(const std::string &entry);
    bool Contains(const std::string &entry) const;
    // Where the entry first appears; a missing entry fails the test.
    ptrdiff_t IndexOf(const std::string &entry) const;
    size_t Count(const std::string &entry) const;
    std::vector<std::string> Entries() const;

private:
    mutable std::mutex lock_;
    std::condition_variable added_;
    std::vector<std::string> entries_;
};

// Runs work on another thread, as a second client would.
template <typename Function>
auto InBackground(Function work)
{
    return std::async(std::launch::async, std::move(work));
}

// Waits for background work; stops the test program if it never finishes, since the kernel
// threads it is stuck in would hang the rest of the suite.
template <typename T>
T Finish(std::future<T> &work)
{
    if (work.wait_for(kHangTimeout) != std::future_status::ready) {
        ADD_FAILURE() << "background work did not finish";
        std::abort();
    }
    return work.get();
}

// Names each instance of a parameterised test after its case.
struct CaseName {
    template <typename ParamInfo>
    std::string operator()(const ParamInfo &instance) const
    {
        return instance.param.name;
    }
};

class DriverTest : public ::testing::Test {
protected:
    DriverTest();
    void TearDown() override;

    // Loads the test driver; devices added from here on get the hooks set so far.
    void Load();
    // Loads the test driver and plugs in and starts `bus`.
    void LoadAndStart();
    std::unique_ptr<kernel::DeviceNode> Plug(FakeBusDevice &device);
    std::unique_ptr<kernel::FileHandle> Open(kernel::Caller &caller,
                                             ACCESS_MASK access = kernel::kFileReadData | kernel::kFileWriteData);
    kernel::IoResult Send(kernel::FileHandle &file, ULONG code, const void *input = nullptr, ULONG inputLength = 0,
                          void *output = nullptr, ULONG outputLength = 0);

    DriverHooks &hooks;
    Journal journal;
    FakeBusDevice bus;
    kernel::LocalProcessCaller local;
    std::unique_ptr<kernel::LoadedDriver> driver;
    std::unique_ptr<kernel::DeviceNode> node;
};
