// The end of the process as the system runs it: first every module's static objects (their
// destructors run in exit(), and the finalizers of the program and of every module run before
// this library's, which they all depend on), then the process's handles are closed. The
// connection to the system is never closed here: it goes with the process's descriptors, which
// tells the device host that the process has ended and abandons what its threads still own.
#include <win32/HandleTable.h>

namespace {

__attribute__((destructor)) void CloseTheProcessHandles()
{
    win32::HandleTable::Process().CloseAll();
}

} // namespace
