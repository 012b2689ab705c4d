// COM as applications include it.
#pragma once

#include <combaseapi.h>
#include <unknwn.h>
#include <wtypesbase.h>

extern "C" {

// CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED).
HRESULT WINAPI CoInitialize(LPVOID pvReserved);

} // extern "C"
