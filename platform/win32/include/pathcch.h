// Path helpers with buffer sizes. Paths are this machine's paths carried as UTF-16; `/` and `\`
// both separate elements, and a path keeps the separators it was written with.
#pragma once

#include <windef.h>
#include <winerror.h>

// The longest path, terminator included, that the helpers take or build.
#define PATHCCH_MAX_CCH 0x8000

// PathCchAppendEx flags.
#define PATHCCH_NONE 0x00000000
#define PATHCCH_ALLOW_LONG_PATHS 0x00000001

#define PATHCCH_E_FILENAME_TOO_LONG HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)

#ifndef RC_INVOKED

extern "C" {

// Removes the last element and the separator before it; S_FALSE when only a root (`/`, `C:\`,
// `\\server\share`) or nothing is left to remove.
HRESULT WINAPI PathCchRemoveFileSpec(PWSTR pszPath, size_t cchPath);
// Appends `pszMore` with one separator between, of the kind the path already uses (`/` where it
// uses none); a UNC or \\?\ path replaces it. The result is at most MAX_PATH - 1 characters,
// or PATHCCH_MAX_CCH - 1 with PATHCCH_ALLOW_LONG_PATHS; it must fit in `cchPath`.
HRESULT WINAPI PathCchAppend(PWSTR pszPath, size_t cchPath, PCWSTR pszMore);
HRESULT WINAPI PathCchAppendEx(PWSTR pszPath, size_t cchPath, PCWSTR pszMore, ULONG dwFlags);

} // extern "C"

#endif // RC_INVOKED
