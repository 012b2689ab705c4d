#include "Event.h"

#include "LastError.h"

namespace win32 {

// A named event is one object for every process of the logon session, so it lives in the device
// host, which does not serve them yet. Refused rather than made private to this process, where
// the other processes that name it would not see it.
HANDLE NamedEvent(std::u16string_view, const EventRequest &)
{
    return Fail(ERROR_NOT_SUPPORTED, HANDLE{nullptr});
}

} // namespace win32
