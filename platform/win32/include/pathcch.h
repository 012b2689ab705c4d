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

HRESULT WINAPI PathCchRemoveFileSpec(PWSTR pszPath, size_t cchPath);
HRESULT WINAPI PathCchAppend(PWSTR pszPath, size_t cchPath, PCWSTR pszMore);
HRESULT WINAPI PathCchAppendEx(PWSTR pszPath, size_t cchPath, PCWSTR pszMore, ULONG dwFlags);

} // extern "C"

#endif // RC_INVOKED
