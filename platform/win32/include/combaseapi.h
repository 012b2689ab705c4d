// The COM runtime (ole32.dll): apartments, objects of in-process servers found through the
// registry, and class ids as text.
//
// Servers are in-process only: CoGetClassObject and CoCreateInstance serve CLSCTX_INPROC_SERVER
// from HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32 (the user's classes over the machine's), load
// the module once per process and ask its DllGetClassObject. There is no marshalling: an object
// is created on, and used from, the calling thread whatever its ThreadingModel says.
#pragma once

#include <guiddef.h>
#include <unknwn.h>
#include <windef.h>
#include <winerror.h>
#include <wtypesbase.h>

// The declaration forms of COM interfaces and entry points.
#define STDAPICALLTYPE
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#define STDAPI_(type) extern "C" type STDAPICALLTYPE
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method

#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// The length of a GUID's text in braces, with its terminator.
#define CHARS_IN_GUID 39

// A resource script sees the constants only.
#ifndef RC_INVOKED

// CoInitializeEx: the apartment the thread joins.
typedef enum tagCOINIT {
    COINIT_APARTMENTTHREADED = 0x2, // a single-threaded apartment of the thread's own
    COINIT_MULTITHREADED = 0x0,     // the process's one multithreaded apartment
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

// Where a class's server may run. Only in-process servers are offered.
typedef enum tagCLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
} CLSCTX;

// Remote activation is not offered: CoGetClassObject takes a null server description only.
typedef struct _COSERVERINFO COSERVERINFO;

extern "C" {

// Joins the thread to an apartment: S_OK the first time, S_FALSE again for the same apartment
// (both counted, each to be ended by one CoUninitialize), RPC_E_CHANGED_MODE for the other one.
HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// Leaves it once; the process's last apartment to go frees the servers COM loaded.
void WINAPI CoUninitialize(void);

// The class object of `rclsid` (CO_E_NOTINITIALIZED outside an apartment; REGDB_E_CLASSNOTREG
// for a class without an in-process server; the loader's error as an HRESULT for a module that
// does not load; CO_E_ERRORINDLL for one without DllGetClassObject).
HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO *pServerInfo, REFIID riid,
                                LPVOID *ppv);
// A new object of `rclsid` through its class factory; *ppv is null on failure.
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID *ppv);
// Frees every server module whose DllCanUnloadNow answers S_OK.
void WINAPI CoFreeUnusedLibraries(void);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case: the characters written with the
// terminator (CHARS_IN_GUID), or 0 when `cchMax` is too small.
int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The GUID written as StringFromGUID2 writes it (either case): CO_E_CLASSSTRING for any other text.
HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);

} // extern "C"
#endif // RC_INVOKED
