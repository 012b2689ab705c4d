// The shell's program start.
#pragma once

#include <windef.h>

// ShellExecuteW's results at or below 32: why nothing was started.
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_SHARE 26
#define SE_ERR_ASSOCINCOMPLETE 27
#define SE_ERR_DDETIMEOUT 28
#define SE_ERR_DDEFAIL 29
#define SE_ERR_DDEBUSY 30
#define SE_ERR_NOASSOC 31
#define SE_ERR_DLLNOTFOUND 32

// How a started program shows its window (the window system's value, for callers that include
// only this header).
#ifndef SW_SHOWNORMAL
#define SW_SHOWNORMAL 1
#endif

#ifndef RC_INVOKED

extern "C" {

// Starts `lpFile` with the verb `lpOperation` ("open", or null for the default, which is open).
// A program is started as a process of its own, detached from the caller (it is not the
// caller's child, shares none of its descriptors but the standard three, and runs in a session
// of its own); `lpParameters` is split into its arguments as a program's command line is, and
// never passed through a command interpreter. Returns a value above 32 once the program runs,
// else one of the SE_ERR_ values (2 and 3 for a missing file or folder, 5 for a file that may
// not be run, 11 for one that is no program, 31 for a verb or file that cannot be opened), with
// the thread's last error set.
HINSTANCE WINAPI ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                               LPCWSTR lpDirectory, INT nShowCmd);

} // extern "C"

#endif // RC_INVOKED
