// COM as applications include it.
#pragma once

#include <combaseapi.h>
#include <unknwn.h>
#include <wtypesbase.h>

// A resource script sees the constants only.
#ifndef RC_INVOKED
extern "C" {

// CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED).
HRESULT WINAPI CoInitialize(LPVOID pvReserved);

} // extern "C"
#endif // RC_INVOKED
