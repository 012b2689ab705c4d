// A module for the loader tests, with exports by name and by ordinal, state that shows whether
// it was unloaded, a single-instance lock held as a plug-in holds it (in a process-wide pointer
// released when the module goes), and threads that keep the module loaded until they end.
#include <CrossProcessLock.h>

#include <windows.h>

#include <memory>

namespace {

int loads = 0;
std::unique_ptr<CrossProcessLock> heldLock;

struct CountLoads {
    CountLoads() { ++loads; }
} countLoads;

} // namespace

extern "C" int LoaderTestAnswer()
{
    return 42;
}

// How often this copy of the module was initialised: 1 unless the loader kept an old copy.
extern "C" int LoaderTestLoads()
{
    return loads;
}

extern "C" BOOL LoaderTestHoldLock(const char16_t *name)
{
    heldLock = TryAcquire(name);
    return heldLock != nullptr;
}

namespace {

HMODULE TakeReference()
{
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&TakeReference), &self);
    return self;
}

[[noreturn]] void LingerThenLetGo(HMODULE self, HANDLE mayEnd)
{
    WaitForSingleObject(mayEnd, INFINITE);
    FreeLibraryAndExitThread(self, 7);
}

DWORD WINAPI Linger(LPVOID mayEnd)
{
    LingerThenLetGo(GetModuleHandleW(u"Loader Test Module.dll"), static_cast<HANDLE>(mayEnd));
}

} // namespace

// Takes a reference on this module, says so through `taken`, waits for `mayEnd`, and lets the
// module go as the calling thread ends with exit code 7, as a detached thread of a plug-in does.
extern "C" [[noreturn]] void LoaderTestLingerOnThisThread(HANDLE taken, HANDLE mayEnd)
{
    HMODULE self = TakeReference();
    SetEvent(taken);
    LingerThenLetGo(self, mayEnd);
}

// The same on a thread of its own made by CreateThread, the reference taken before it starts;
// its handle.
extern "C" HANDLE LoaderTestStartLingeringThread(HANDLE mayEnd)
{
    TakeReference();
    return CreateThread(nullptr, 0, Linger, mayEnd, 0, nullptr);
}

extern "C" int LoaderTestByNameOnly()
{
    return 7;
}

// Visible to the linker, but not in the export list: not an export of the module.
extern "C" __attribute__((visibility("default"))) int LoaderTestNotExported()
{
    return 0;
}
