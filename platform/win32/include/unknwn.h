// IUnknown, the root of every COM interface. A COM object is used through its vtable alone, so the
// interface is a bare table of pure virtual methods: no data, no virtual destructor (which would
// add slots a Windows client does not know of), and its three methods in these slots first.
#pragma once

#include <basetsd.h>
#include <guiddef.h>
#include <winerror.h>

// 64-bit Windows has a single calling convention; the macro keeps declarations in their usual form.
#define STDMETHODCALLTYPE

// A resource script sees the constants only.
#ifndef RC_INVOKED
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

typedef IUnknown *LPUNKNOWN;
#endif // RC_INVOKED
