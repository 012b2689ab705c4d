#include <win32/Deadline.h>

#include <winbase.h>

#include <sched.h>
#include <unistd.h>

extern "C" DWORD WINAPI GetCurrentProcessId(void)
{
    return static_cast<DWORD>(::getpid());
}

// The kernel's id of the thread, which is what other processes and the device host see.
extern "C" DWORD WINAPI GetCurrentThreadId(void)
{
    thread_local const DWORD id = static_cast<DWORD>(::gettid());
    return id;
}

// Sleep(0) gives up the rest of the time slice; INFINITE never returns.
extern "C" VOID WINAPI Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        ::sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) {
            ::pause();
        }
    }
    win32::Deadline until = win32::Deadline::After(dwMilliseconds);
    timespec left;
    while (!until.Passed()) {
        ::nanosleep(until.Left(left), nullptr);
    }
}
