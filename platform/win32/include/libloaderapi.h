// Modules: loading a library by path or name, its exports by name or ordinal, and the modules
// loaded in the process. An HMODULE is the address the module is loaded at.
#pragma once

#include <windef.h>
#include <winbase.h>

// A resource script sees the constants only.
#ifndef RC_INVOKED
typedef const char *LPCSTR, *PCSTR;
typedef char *LPSTR;
typedef INT_PTR(WINAPI *FARPROC)(void);
#endif // RC_INVOKED

// LoadLibraryExW flags: the search that a path's own folder starts.
#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

// GetModuleHandleExW flags.
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

#ifndef RC_INVOKED
extern "C" {

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// Drops one reference on the module and ends the calling thread as ExitThread does; the module
// goes only once the thread has left its code, so a thread running in a module can let it go.
[[noreturn]] VOID WINAPI FreeLibraryAndExitThread(HMODULE hLibModule, DWORD dwExitCode);
// `lpProcName` is a name, or an ordinal in its low word with the high bits zero.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE *phModule);
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// A loaded module's resources, found by type, name and language. A type or name is a string
// (compared without regard to case; "#123" stands for the number 123) or a number made with
// MAKEINTRESOURCEW. The data lives as long as the module is loaded: LoadResource gives it,
// LockResource the pointer, and there is nothing to free.
HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID WINAPI LockResource(HGLOBAL hResData);
DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
BOOL WINAPI FreeResource(HGLOBAL hResData);

} // extern "C"
#endif // RC_INVOKED
