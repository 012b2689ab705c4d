// The resource and icon part of the window system's interface: resource ids and types, and
// icons made from a module's icon groups. (Its place is winuser.h, with the rest of the window
// system.)
#pragma once

#include <windef.h>

#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

// The predefined resource types; a resource script names them by number.
#ifdef RC_INVOKED
#define RT_CURSOR 1
#define RT_BITMAP 2
#define RT_ICON 3
#define RT_MENU 4
#define RT_DIALOG 5
#define RT_STRING 6
#define RT_RCDATA 10
#define RT_MESSAGETABLE 11
#define RT_GROUP_CURSOR 12
#define RT_GROUP_ICON 14
#define RT_VERSION 16
#define RT_HTML 23
#define RT_MANIFEST 24
#else
#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_MESSAGETABLE MAKEINTRESOURCEW(11)
#define RT_GROUP_CURSOR MAKEINTRESOURCEW(12)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_HTML MAKEINTRESOURCEW(23)
#define RT_MANIFEST MAKEINTRESOURCEW(24)
#endif

// The manifest a program carries, and the one a library carries for itself.
#define CREATEPROCESS_MANIFEST_RESOURCE_ID 1
#define ISOLATIONAWARE_MANIFEST_RESOURCE_ID 2

// LoadImageW: image types and load flags.
#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#define IMAGE_CURSOR 2
#define LR_DEFAULTCOLOR 0x00000000
#define LR_MONOCHROME 0x00000001
#define LR_LOADFROMFILE 0x00000010
#define LR_LOADTRANSPARENT 0x00000020
#define LR_DEFAULTSIZE 0x00000040
#define LR_VGACOLOR 0x00000080
#define LR_LOADMAP3DCOLORS 0x00001000
#define LR_CREATEDIBSECTION 0x00002000
#define LR_SHARED 0x00008000

// A resource script sees the constants only.
#ifndef RC_INVOKED
extern "C" {

// The icon group's image for the system's icon size (32 pixels), shared: the same handle for
// every load of one resource, never to be destroyed.
HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
// IMAGE_ICON only: the image of the group that fits cx by cy best, scaled to that size (0 means
// the system's icon size with LR_DEFAULTSIZE, the image's own size without).
HANDLE WINAPI LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad);
// The id of the RT_ICON resource of an icon group (RT_GROUP_ICON data) that fits best; 0 when
// none does. Like the system's, it trusts the group's count of entries.
int WINAPI LookupIconIdFromDirectoryEx(PBYTE presbits, BOOL fIcon, int cxDesired, int cyDesired, UINT Flags);
// An icon from one RT_ICON resource (a DIB with its masks, or a PNG image), scaled to cx by cy
// (0 with LR_DEFAULTSIZE: the system's icon size; 0 without: the image's own).
HICON WINAPI CreateIconFromResourceEx(PBYTE presbits, DWORD dwResSize, BOOL fIcon, DWORD dwVer, int cxDesired,
                                      int cyDesired, UINT Flags);
BOOL WINAPI DestroyIcon(HICON hIcon);

} // extern "C"
#endif // RC_INVOKED
