// Conversions between a code page and UTF-16.
#pragma once

#include <windef.h>
#include <winnls.h>

#ifndef RC_INVOKED

extern "C" {

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, PCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               PSTR lpMultiByteStr, int cbMultiByte, PCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);

} // extern "C"

#endif // RC_INVOKED
