// Basic Win32 types above the shared base types.
#pragma once

#include <basetsd.h>

// 64-bit Windows has a single calling convention; the macros keep declarations in their usual form.
#define WINAPI
#define CALLBACK

// The longest path, terminator included, that the classic path interfaces take.
#define MAX_PATH 260

typedef int BOOL, *PBOOL, *LPBOOL;
typedef DWORD *LPDWORD;
typedef LONG *LPLONG;
typedef BYTE *LPBYTE;
typedef const BYTE *LPCBYTE;

typedef struct HWND__ *HWND;
typedef struct HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;

// 100-nanosecond intervals since 1601-01-01 (UTC).
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;
