// Change notifications: the system signals the caller's event once, then the caller re-arms.
#include "RegistryKeys.h"

#include "../EventDescriptor.h"

using namespace win32::registry;

extern "C" LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                                  BOOL fAsynchronous)
{
    // A synchronous wait would outlast a device host that went away; callers here wait on the
    // event, where their own waits bound it.
    if (!fAsynchronous) {
        return ERROR_NOT_SUPPORTED;
    }
    int event = EventDescriptorOf(hEvent);
    if (event < 0) {
        return ERROR_INVALID_HANDLE;
    }
    return ErrorOf(System().NotifyChange(HandleOf(hKey), bWatchSubtree != FALSE, dwNotifyFilter, event));
}
