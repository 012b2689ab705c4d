// Basic Win32 types above the shared base types.
#pragma once

#include <basetsd.h>

// 64-bit Windows has a single calling convention; the macros keep declarations in their usual form.
#define WINAPI
#define CALLBACK

// The longest path, terminator included, that the classic path interfaces take.
#define MAX_PATH 260

// A resource script sees the constants only.
#ifndef RC_INVOKED
typedef int BOOL, *PBOOL, *LPBOOL;
typedef DWORD *LPDWORD;
typedef LONG *LPLONG;
typedef BYTE *LPBYTE;
typedef const BYTE *LPCBYTE;

typedef struct HWND__ *HWND;
typedef struct HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;

// A resource's place in its module, its loaded data and an icon made from it.
typedef struct HRSRC__ *HRSRC;
typedef HANDLE HGLOBAL;
typedef struct HICON__ *HICON;

// 100-nanosecond intervals since 1601-01-01 (UTC).
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;
#endif // RC_INVOKED
