// What the module exports beside the COM server's entry points.
#include "AsioPlugin.h"

#include <new>

// A new driver object, as the class factory hands it to a host: its driver interface with one
// reference, the caller's.
extern "C" HRESULT WINAPI VexloCreateAsioPlugin(IASIO **driver) noexcept
{
    if (driver == nullptr) {
        return E_POINTER;
    }
    *driver = new (std::nothrow) CAsioPlugin;
    return *driver != nullptr ? S_OK : E_OUTOFMEMORY;
}
