// A wait for kernel objects and for one thing that is none (a thread's message queue), the
// window manager's MsgWaitForMultipleObjects on top of the waits here.
#pragma once

#include <winbase.h>

#include <span>

namespace win32 {

// What a wait may end on besides its objects: a descriptor that polls readable whenever the
// condition may have become true, and the test that decides. Ready is asked from the waiting
// thread only, any number of times; it takes nothing that another wait would miss.
class WaitCondition {
public:
    virtual int Descriptor() const = 0;
    virtual bool Ready() = 0;

protected:
    ~WaitCondition() = default;
};

// WaitForMultipleObjectsEx over `handles` (none, or up to MAXIMUM_WAIT_OBJECTS - 1) and
// `condition`, which stands after the last handle: WAIT_OBJECT_0 + handles.size() when it
// ends the wait (with `waitAll`, together with every object).
DWORD WaitForObjectsOrCondition(std::span<const HANDLE> handles, bool waitAll, DWORD milliseconds,
                                WaitCondition &condition);

} // namespace win32
