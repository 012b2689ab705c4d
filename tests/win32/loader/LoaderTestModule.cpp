// A module for the loader tests, with exports by name and by ordinal, state that shows whether
// it was unloaded, and a single-instance lock held as a plug-in holds it: in a process-wide
// pointer released when the module goes.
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

extern "C" int LoaderTestByNameOnly()
{
    return 7;
}

// Visible to the linker, but not in the export list: not an export of the module.
extern "C" __attribute__((visibility("default"))) int LoaderTestNotExported()
{
    return 0;
}
