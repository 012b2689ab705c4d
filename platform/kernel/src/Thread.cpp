// System threads: each runs its start routine at passive level in the system process, on a
// host thread of its own, and is a dispatcher object that is signalled when it ends.
#include "BugCheck.h"
#include "Dispatcher.h"
#include "ObjectManager.h"

#include <kernel/Caller.h>
#include <kernel/RealTime.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace kernel {

namespace {

_OBJECT_TYPE threadType{"Thread"};
POBJECT_TYPE threadTypePointer = &threadType;

// Thrown by PsTerminateSystemThread and caught where the thread began, so the routine's frames
// are left as the system leaves them.
struct ThreadTermination {};

class SystemThread final : public KernelObject {
public:
    SystemThread(PKSTART_ROUTINE routine, PVOID context)
        : KernelObject(threadTypePointer, &thread_), routine_(routine), context_(context), id_(NextId())
    {
        InitializeDispatcherHeader(thread_.Header, kThreadObject, 0);
    }

    // The running thread holds the reference the object was created with.
    void Start()
    {
        native_ = std::thread([this] { Run(); });
    }

    static SystemThread *Current() { return current; }
    HANDLE Id() const { return reinterpret_cast<HANDLE>(id_); }

private:
    ~SystemThread() override
    {
        if (native_.joinable()) {
            // The thread itself may drop the last reference on its way out.
            if (native_.get_id() == std::this_thread::get_id()) {
                native_.detach();
            } else {
                native_.join();
            }
        }
    }

    void Run()
    {
        CallerScope system(SystemProcess());
        PromoteCurrentThread(RealTimeClass::SystemThread, "system thread");
        current = this;
        try {
            routine_(context_);
        } catch (const ThreadTermination &) {
        }
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            BugCheck("system thread %p ended at IRQL %u", static_cast<void *>(&thread_), KeGetCurrentIrql());
        }
        current = nullptr;
        SignalObject(thread_.Header);
        Dereference();
    }

    // Thread ids, like process ids, are multiples of four.
    static ULONG_PTR NextId()
    {
        static std::atomic<ULONG_PTR> last{0x100};
        return last.fetch_add(4) + 4;
    }

    static thread_local SystemThread *current;

    _KTHREAD thread_{};
    PKSTART_ROUTINE routine_;
    PVOID context_;
    ULONG_PTR id_;
    std::thread native_;
};

thread_local SystemThread *SystemThread::current = nullptr;

static_assert(offsetof(_KTHREAD, Header) == 0, "a thread is waited on through its header");

} // namespace

} // namespace kernel

using namespace kernel;

POBJECT_TYPE *PsThreadType = &threadTypePointer;

extern "C" NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES,
                                         HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                         PVOID StartContext)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        BugCheck("PsCreateSystemThread at IRQL %u", KeGetCurrentIrql());
    }
    if (ThreadHandle == nullptr || StartRoutine == nullptr || ProcessHandle != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *thread = new SystemThread(StartRoutine, StartContext);
    HANDLE handle = InsertHandle(*thread, DesiredAccess);
    try {
        thread->Start();
    } catch (const std::system_error &) {
        ZwClose(handle);
        thread->Dereference();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = SystemProcess().ProcessId();
        ClientId->UniqueThread = thread->Id();
    }
    *ThreadHandle = handle;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS PsTerminateSystemThread(NTSTATUS)
{
    if (SystemThread::Current() == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    throw ThreadTermination{};
}
