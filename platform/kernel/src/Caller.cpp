#include <kernel/Caller.h>

#include <unistd.h>

namespace kernel {

namespace {

// The system process of Windows has id 4; framework threads run there.
class SystemProcessCaller final : public Caller {
public:
    HANDLE ProcessId() const override { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(4)); }
};

thread_local Caller *currentCaller = nullptr;

} // namespace

HANDLE LocalProcessCaller::ProcessId() const
{
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(::getpid()));
}

Caller &SystemProcess()
{
    static SystemProcessCaller system;
    return system;
}

CallerScope::CallerScope(Caller &caller) : previous_(currentCaller)
{
    currentCaller = &caller;
}

CallerScope::~CallerScope()
{
    currentCaller = previous_;
}

Caller &CurrentCaller()
{
    return currentCaller != nullptr ? *currentCaller : SystemProcess();
}

} // namespace kernel

extern "C" HANDLE PsGetCurrentProcessId(void)
{
    return kernel::CurrentCaller().ProcessId();
}
