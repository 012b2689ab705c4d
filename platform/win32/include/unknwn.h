// IUnknown, the root of every COM interface, and IClassFactory, through which a server hands out
// its objects. A COM object is used through its vtable alone, so an interface is a bare table of
// pure virtual methods: no data, no virtual destructor (which would add slots a Windows client
// does not know of), and its methods in these slots, IUnknown's three first.
#pragma once

#include <basetsd.h>
#include <guiddef.h>
#include <windef.h>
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

DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IClassFactory : public IUnknown {
    // A new object's `riid` interface; `pUnkOuter` asks for one aggregated into that outer object.
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *pUnkOuter, REFIID riid, void **ppvObject) = 0;
    // Keeps the server loaded (TRUE) or lets it go again (FALSE), counted.
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};

typedef IClassFactory *LPCLASSFACTORY;
#endif // RC_INVOKED
