// Threads made by CreateThread: a kernel object that is signalled when the thread has ended
// (after its thread-local objects are gone, as the system signals a thread once it has run
// down), with its exit code and its priority; and a thread's own end before its routine returns.
#include "Event.h"

#include <win32/HandleTable.h>
#include <win32/LastError.h>

#include <libloaderapi.h>
#include <processthreadsapi.h>

#include <pthread.h>
#include <setjmp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <semaphore>

namespace win32 {

namespace {

// The value GetCurrentThread and GetCurrentProcess give: it stands for the caller, whichever
// thread it is, and is not in the handle table.
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// The priorities a thread of a normal process may take, and the scheduler's niceness for each:
// the relative levels spread over the niceness range as the system spreads them over its own.
struct PriorityLevel {
    int priority;
    int nice;
};
constexpr PriorityLevel kPriorityLevels[] = {
    {THREAD_PRIORITY_IDLE, 19},           {THREAD_PRIORITY_LOWEST, 10},       {THREAD_PRIORITY_BELOW_NORMAL, 5},
    {THREAD_PRIORITY_NORMAL, 0},          {THREAD_PRIORITY_ABOVE_NORMAL, -5}, {THREAD_PRIORITY_HIGHEST, -10},
    {THREAD_PRIORITY_TIME_CRITICAL, -20},
};

const PriorityLevel *LevelOf(int priority)
{
    for (const PriorityLevel &level : kPriorityLevels) {
        if (level.priority == priority) {
            return &level;
        }
    }
    return nullptr;
}

} // namespace

class Thread final : public Waitable {
public:
    explicit Thread(std::shared_ptr<Event> ended) : ended_(std::move(ended)) {}

    Acquisition TryAcquire() override { return ended_->TryAcquire(); }
    void Restore() override {}
    int PollDescriptor() const override { return ended_->PollDescriptor(); }

    DWORD Id() const { return id_.load(); }
    DWORD ExitCode() const { return exitCode_.load(); }
    int Priority() const { return priority_.load(); }

    // Runs on the new thread: reports its id, runs the routine, and is signalled when the
    // thread's other thread-local objects have gone.
    static void *Start(void *argument);

    // Ends the calling thread with `code`, then drops a reference on `module` (when given) once
    // no frame of the thread is left in it.
    [[noreturn]] static void EndCurrent(DWORD code, HMODULE module);

    // The caller's priority, kept by the thread itself for threads not made here.
    static thread_local int currentPriority;

    BOOL SetPriority(int priority)
    {
        if (!ApplyPriority(static_cast<pid_t>(Id()), priority)) {
            return FALSE;
        }
        priority_.store(priority);
        return TRUE;
    }

    // Gives thread `tid` the niceness of `priority`. A thread that may not raise its priority
    // here is told so, rather than left to believe it runs at the level it asked for.
    static BOOL ApplyPriority(pid_t tid, int priority)
    {
        const PriorityLevel *level = LevelOf(priority);
        if (level == nullptr) {
            return Fail(ERROR_INVALID_PARAMETER, FALSE);
        }
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), level->nice) != 0) {
            return Fail(ErrorFromErrno(errno), FALSE);
        }
        return TRUE;
    }

    struct Launch {
        std::shared_ptr<Thread> thread;
        LPTHREAD_START_ROUTINE routine;
        LPVOID parameter;
        std::binary_semaphore started{0};
    };

private:
    std::shared_ptr<Event> ended_;
    std::atomic<DWORD> id_{0};
    std::atomic<DWORD> exitCode_{STILL_ACTIVE};
    std::atomic<int> priority_{THREAD_PRIORITY_NORMAL};
};

thread_local int Thread::currentPriority = THREAD_PRIORITY_NORMAL;

namespace {

// Made first on a new thread, so destroyed last of its thread-local objects: the thread counts
// as ended only once everything it set up (a mutex ownership's notice to the system among it)
// has run down.
class EndOfThread {
public:
    void Watch(std::shared_ptr<Thread> thread, std::shared_ptr<Event> ended)
    {
        thread_ = std::move(thread);
        ended_ = std::move(ended);
    }
    // A module to let go once the thread's frames and thread-local objects are gone.
    void FreeAtEnd(HMODULE module) { module_ = module; }
    ~EndOfThread()
    {
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
        if (ended_) {
            ended_->Set();
        }
    }

private:
    std::shared_ptr<Thread> thread_;
    std::shared_ptr<Event> ended_;
    HMODULE module_ = nullptr;
};

thread_local EndOfThread endOfThread;

// The thread object a thread made by CreateThread runs as; null on other threads.
thread_local Thread *self = nullptr;

// Where ExitThread leaves a thread made by CreateThread: back in Start, below every frame of
// its routine, with the module to free once those frames are gone.
struct ExitPoint {
    sigjmp_buf jump;
    HMODULE module = nullptr;
};
thread_local ExitPoint *exitPoint = nullptr;

} // namespace

} // namespace win32

namespace win32 {

void *Thread::Start(void *argument)
{
    Launch *launch = static_cast<Launch *>(argument);
    std::shared_ptr<Thread> thread = launch->thread;
    LPTHREAD_START_ROUTINE routine = launch->routine;
    LPVOID parameter = launch->parameter;
    thread->id_.store(static_cast<DWORD>(::gettid()));
    endOfThread.Watch(thread, thread->ended_);
    self = thread.get();
    launch->started.release(); // `launch` belongs to the creator from here

    ExitPoint exit;
    exitPoint = &exit;
    if (::sigsetjmp(exit.jump, 0) == 0) {
        DWORD code = routine(parameter);
        thread->exitCode_.store(code);
    }
    exitPoint = nullptr;
    // After ExitThread, which stored the code: no frame of the routine is left to return into
    // the module it frees.
    if (exit.module != nullptr) {
        FreeLibrary(exit.module);
    }
    return nullptr;
}

void Thread::EndCurrent(DWORD code, HMODULE module)
{
    if (self != nullptr) {
        self->exitCode_.store(code);
    }
    if (exitPoint != nullptr) {
        exitPoint->module = module;
        ::siglongjmp(exitPoint->jump, 1);
    }
    // A thread this library did not start has no exit point: it unwinds to its end, and the
    // module goes with its last thread-local object.
    endOfThread.FreeAtEnd(module);
    ::pthread_exit(nullptr);
}

} // namespace win32

using win32::Fail;
using win32::HandleTable;
using win32::Thread;

extern "C" HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                                      LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    if (lpStartAddress == nullptr || (dwCreationFlags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
        // Suspended creation has no use here yet: refused rather than started at once.
        return Fail(lpStartAddress == nullptr ? ERROR_INVALID_PARAMETER : ERROR_NOT_SUPPORTED, HANDLE{nullptr});
    }
    std::shared_ptr<win32::Event> ended = win32::Event::Create(true, false);
    if (!ended) {
        return nullptr;
    }
    Thread::Launch launch{std::make_shared<Thread>(ended), lpStartAddress, lpParameter};

    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0 && ::pthread_attr_setstacksize(&attributes, dwStackSize) != 0) {
        ::pthread_attr_destroy(&attributes);
        return Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    }
    // The handle exists before the thread runs, so that it can be waited on however soon the
    // thread ends.
    HANDLE handle = HandleTable::Process().Insert(launch.thread, THREAD_ALL_ACCESS);
    if (handle == nullptr) {
        ::pthread_attr_destroy(&attributes);
        return Fail(ERROR_NO_SYSTEM_RESOURCES, HANDLE{nullptr});
    }
    pthread_t created;
    int error = ::pthread_create(&created, &attributes, &Thread::Start, &launch);
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        HandleTable::Process().Remove(handle);
        return Fail(error == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : win32::ErrorFromErrno(error), HANDLE{nullptr});
    }
    launch.started.acquire();
    if (lpThreadId != nullptr) {
        *lpThreadId = launch.thread->Id();
    }
    return handle;
}

extern "C" HANDLE WINAPI GetCurrentThread(void)
{
    return win32::kCurrentThread;
}

extern "C" HANDLE WINAPI GetCurrentProcess(void)
{
    return win32::kCurrentProcess;
}

extern "C" VOID WINAPI ExitThread(DWORD dwExitCode)
{
    Thread::EndCurrent(dwExitCode, nullptr);
}

extern "C" VOID WINAPI FreeLibraryAndExitThread(HMODULE hLibModule, DWORD dwExitCode)
{
    Thread::EndCurrent(dwExitCode, hLibModule);
}

extern "C" BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    if (lpExitCode == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    if (hThread == win32::kCurrentThread) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    std::shared_ptr<Thread> thread =
        HandleTable::Process().Reference<Thread>(hThread, THREAD_QUERY_LIMITED_INFORMATION);
    if (!thread) {
        return FALSE;
    }
    *lpExitCode = thread->ExitCode();
    return TRUE;
}

extern "C" DWORD WINAPI GetThreadId(HANDLE Thread)
{
    if (Thread == win32::kCurrentThread) {
        return GetCurrentThreadId();
    }
    std::shared_ptr<win32::Thread> thread =
        HandleTable::Process().Reference<win32::Thread>(Thread, THREAD_QUERY_LIMITED_INFORMATION);
    return thread ? thread->Id() : 0;
}

extern "C" BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority)
{
    if (hThread != win32::kCurrentThread) {
        std::shared_ptr<Thread> thread =
            HandleTable::Process().Reference<Thread>(hThread, THREAD_SET_LIMITED_INFORMATION);
        return thread ? thread->SetPriority(nPriority) : FALSE;
    }
    if (win32::self != nullptr) {
        return win32::self->SetPriority(nPriority);
    }
    if (!Thread::ApplyPriority(::gettid(), nPriority)) {
        return FALSE;
    }
    Thread::currentPriority = nPriority;
    return TRUE;
}

extern "C" int WINAPI GetThreadPriority(HANDLE hThread)
{
    if (hThread == win32::kCurrentThread) {
        return win32::self != nullptr ? win32::self->Priority() : Thread::currentPriority;
    }
    std::shared_ptr<Thread> thread =
        HandleTable::Process().Reference<Thread>(hThread, THREAD_QUERY_LIMITED_INFORMATION);
    return thread ? thread->Priority() : THREAD_PRIORITY_ERROR_RETURN;
}
