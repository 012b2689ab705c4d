// The kernel's verifier: what a driver still holds when it unloads, a request it took and never
// completed, and blocking while a spin lock is held each stop the kernel, naming the culprit.
#include "TestDriver.h"

#include <functional>

namespace {

using VerifierDeathTest = DriverTest;

PHYSICAL_ADDRESS Physical(LONGLONG value)
{
    PHYSICAL_ADDRESS address;
    address.QuadPart = value;
    return address;
}

PVOID AllocateContiguous(SIZE_T bytes)
{
    return MmAllocateContiguousMemorySpecifyCache(bytes, Physical(0), Physical(-1), Physical(0), MmCached);
}

struct LeakCase {
    const char *name;
    std::function<void(kernel::DeviceNode &, kernel::Caller &)> leak;
    const char *stop;
};

// What each case leaves behind; the one thing outstanding is named with the call that took it.
const LeakCase kLeaks[] = {
    {"contiguous memory", [](kernel::DeviceNode &, kernel::Caller &) { AllocateContiguous(8192); },
     "unloaded with 1 things outstanding:\n    contiguous memory \\(MmAllocateContiguousMemorySpecifyCache\\) of "
     "8192 bytes at 0x[0-9a-f]+, taken at kernel_tests\\+0x"},
    {"an MDL",
     [](kernel::DeviceNode &, kernel::Caller &) {
         static char buffer[100];
         IoAllocateMdl(buffer, sizeof(buffer), FALSE, FALSE, nullptr);
     },
     "MDL \\(IoAllocateMdl\\) of 100 bytes at .*, taken at kernel_tests\\+0x"},
    {"a string buffer",
     [](kernel::DeviceNode &, kernel::Caller &) {
         ANSI_STRING ansi;
         UNICODE_STRING wide;
         RtlInitAnsiString(&ansi, "leaked");
         RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE);
     },
     "string buffer \\(RtlAnsiStringToUnicodeString\\) of 14 bytes"},
    {"an I/O-space mapping",
     [](kernel::DeviceNode &node, kernel::Caller &) {
         MmMapIoSpaceEx(node.AssignedResources().at(0)->u.Memory.Start, 0x100, PAGE_READWRITE | PAGE_NOCACHE);
     },
     "I/O-space mapping \\(MmMapIoSpaceEx\\) of 256 bytes"},
    {"a user mapping",
     [](kernel::DeviceNode &, kernel::Caller &process) {
         // The memory and its MDL go; the process still maps the pages.
         PVOID memory = AllocateContiguous(PAGE_SIZE);
         PMDL mdl = IoAllocateMdl(memory, PAGE_SIZE, FALSE, FALSE, nullptr);
         MmBuildMdlForNonPagedPool(mdl);
         {
             kernel::CallerScope context(process);
             MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
         }
         IoFreeMdl(mdl);
         MmFreeContiguousMemory(memory);
     },
     "unloaded with 1 things outstanding:\n    user mapping \\(MmMapLockedPagesSpecifyCache\\) of 4096 bytes at .* "
     "in process"},
    {"a reference on a framework object",
     [](kernel::DeviceNode &, kernel::Caller &) {
         WDFSPINLOCK lock;
         WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock);
         WdfObjectReference(lock);
     },
     "WDFSPINLOCK 0x[0-9a-f]+ \\(deleted, 1 references, created by kernel_tests\\+0x[0-9a-f]+; WdfObjectReference "
     "at .*VerifierTest.cpp:[0-9]+ never dropped\\)"},
};

TEST_F(VerifierDeathTest, ADriverThatUnloadsHoldingSomethingStopsTheKernelNamingItAndWhereItWasTaken)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const LeakCase &c : kLeaks) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                LoadAndStart();
                c.leak(*node, local);
                node.reset();
                driver.reset();
            },
            c.stop);
    }
}

TEST_F(VerifierDeathTest, ADriverThatKeepsAMappingAcrossARebalanceStopsTheKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            LoadAndStart();
            MmMapIoSpaceEx(node->AssignedResources().at(0)->u.Memory.Start, 0x100, PAGE_READWRITE | PAGE_NOCACHE);
            node->Rebalance();
        },
        "the windows of a device are moved while its driver still maps 1 of them \\(the first at 0x[0-9a-f]+\\)");
}

TEST_F(VerifierDeathTest, ARequestTheDriverTookAndNeverCompletedStopsTheKernelWhenItsQueueGoes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            WDFQUEUE manual = nullptr;
            hooks.deviceControl = [&](WDFQUEUE, WDFREQUEST request, ULONG) {
                WdfRequestForwardToIoQueue(request, manual);
                journal.Add("forwarded");
            };
            LoadAndStart();
            WDF_IO_QUEUE_CONFIG config;
            WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
            WdfIoQueueCreate(node->Device(), &config, WDF_NO_OBJECT_ATTRIBUTES, &manual);
            auto file = Open(local);
            auto sent = InBackground([&] { return Send(*file, TestCode(0x820, METHOD_BUFFERED)); });
            journal.Await("forwarded");
            WDFREQUEST taken = nullptr;
            WdfIoQueueRetrieveNextRequest(manual, &taken);
            WdfObjectDelete(manual);
        },
        "WDFQUEUE 0x[0-9a-f]+ deleted while the driver owns 1 request\\(s\\) it presented and never completed, the "
        "first: WDFREQUEST .*device control 0x222080 on file object 0x[0-9a-f]+, never completed");
}

struct BlockingCase {
    const char *name;
    std::function<void()> block;
    const char *stop;
};

void WaitWithTimeout()
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10000;
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
}

// Each call blocks or runs pageable code, which a holder of a spin lock may not.
const BlockingCase kBlocking[] = {
    {"a wait", WaitWithTimeout, "wait at IRQL 2 with a timeout that is not zero: a wait at dispatch level"},
    {"a delay",
     [] {
         LARGE_INTEGER interval;
         interval.QuadPart = -10000;
         KeDelayExecutionThread(KernelMode, FALSE, &interval);
     },
     "KeDelayExecutionThread at IRQL 2 may block: a wait at dispatch level"},
    {"a wait lock",
     [] {
         WDFWAITLOCK lock;
         WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock);
         WdfWaitLockAcquire(lock, nullptr);
     },
     "WdfWaitLockAcquire at IRQL 2"},
    {"the registry", [] { WdfRegistryClose(nullptr); },
     "WdfRegistryClose at IRQL 2: pageable code above passive level"},
    {"a string conversion",
     [] {
         ANSI_STRING ansi;
         UNICODE_STRING wide;
         RtlInitAnsiString(&ansi, "x");
         RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE);
     },
     "RtlAnsiStringToUnicodeString at IRQL 2: pageable code above passive level"},
};

TEST(VerifierStops, BlockingWhileHoldingASpinLockNamesTheLockAndWhereItWasAcquired)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const BlockingCase &c : kBlocking) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                WDFSPINLOCK lock;
                WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock);
                WdfSpinLockAcquire(lock);
                c.block();
            },
            std::string(c.stop) + ".* while holding spin lock 0x[0-9a-f]+ acquired at kernel_tests\\+0x");
    }
}

TEST(VerifierStops, ASpinLockAcquiredAgainByItsHolderOrReleasedByAnotherThreadStopsTheKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WDFSPINLOCK lock;
    ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    EXPECT_DEATH(
        {
            WdfSpinLockAcquire(lock);
            WdfSpinLockAcquire(lock);
        },
        "spin lock 0x[0-9a-f]+ acquired again by the thread that holds it \\(acquired first at kernel_tests\\+0x");
    EXPECT_DEATH(WdfSpinLockRelease(lock), "spin lock 0x[0-9a-f]+ released by a thread that does not hold it");
    WdfObjectDelete(lock);
}

} // namespace
