// Version information: the VERSIONINFO resource a module carries, and the functions that read it
// from a file on disk without loading the file as a module.
//
// The resource is a tree of blocks; each begins with its length (the block and its children, in
// bytes), its value's length (in characters for text, bytes for binary), its type (1 text,
// 0 binary) and its key, then the value and the children, each on a 4-byte boundary. The root's
// key is "VS_VERSION_INFO" and its value a VS_FIXEDFILEINFO; VerQueryValueW walks the tree by a
// path of keys: "\" for the fixed information, "\VarFileInfo\Translation" for the language and
// code page pairs, "\StringFileInfo\040904b0\FileVersion" for a string.
#pragma once

#include <windef.h>

#define VS_FILE_INFO 16 // RT_VERSION
#define VS_VERSION_INFO 1
#define VS_USER_DEFINED 100

#define VS_FFI_SIGNATURE 0xFEEF04BDL
#define VS_FFI_STRUCVERSION 0x00010000L
#define VS_FFI_FILEFLAGSMASK 0x0000003FL

// dwFileFlags.
#define VS_FF_DEBUG 0x00000001L
#define VS_FF_PRERELEASE 0x00000002L
#define VS_FF_PATCHED 0x00000004L
#define VS_FF_PRIVATEBUILD 0x00000008L
#define VS_FF_INFOINFERRED 0x00000010L
#define VS_FF_SPECIALBUILD 0x00000020L

// dwFileOS.
#define VOS_UNKNOWN 0x00000000L
#define VOS_NT 0x00040000L
#define VOS__WINDOWS32 0x00000004L
#define VOS_NT_WINDOWS32 0x00040004L

// dwFileType and, for drivers and fonts, dwFileSubtype.
#define VFT_UNKNOWN 0x00000000L
#define VFT_APP 0x00000001L
#define VFT_DLL 0x00000002L
#define VFT_DRV 0x00000003L
#define VFT_FONT 0x00000004L
#define VFT_VXD 0x00000005L
#define VFT_STATIC_LIB 0x00000007L
#define VFT2_UNKNOWN 0x00000000L
#define VFT2_DRV_SYSTEM 0x00000007L
#define VFT2_DRV_SOUND 0x00000009L

// A resource script sees the constants only.
#ifndef RC_INVOKED

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;     // VS_FFI_SIGNATURE
    DWORD dwStrucVersion;  // VS_FFI_STRUCVERSION
    DWORD dwFileVersionMS; // major << 16 | minor
    DWORD dwFileVersionLS; // build << 16 | revision
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

static_assert(sizeof(VS_FIXEDFILEINFO) == 52, "VS_FIXEDFILEINFO as the resource lays it out");

extern "C" {

// The size of the buffer GetFileVersionInfoW needs for the file's version resource; 0 with the
// last error set when there is none. *lpdwHandle is set to 0.
DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
// Copies the version resource into lpData; a shorter buffer gets the resource cut to its size.
BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// Finds a value in the resource GetFileVersionInfoW copied: a pointer into pBlock and its length
// (characters for text, bytes for binary values, sizeof(VS_FIXEDFILEINFO) for "\").
BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID *lplpBuffer, PUINT puLen);

} // extern "C"

#endif // RC_INVOKED
