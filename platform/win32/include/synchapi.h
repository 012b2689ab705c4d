// Mutexes: named ones are shared by every process of the logon session, arbitrated by the
// system; ownership belongs to a thread and is recursive.
#pragma once

#include <windef.h>
#include <winbase.h>

#define CREATE_MUTEX_INITIAL_OWNER 0x00000001

// A resource script sees the constants only.
#ifndef RC_INVOKED
extern "C" {

HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags,
                             DWORD dwDesiredAccess);
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL WINAPI ReleaseMutex(HANDLE hMutex);

} // extern "C"
#endif // RC_INVOKED
