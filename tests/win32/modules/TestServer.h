// The COM class of the tests' in-process module, as its clients see it.
#pragma once

#include <objbase.h>

// The class the module's registrar script (TestModule.rgs) registers.
DEFINE_GUID(CLSID_TestModule, 0x8A407D09, 0x0B53, 0x474D, 0xA6, 0x13, 0xE8, 0x86, 0xE2, 0x31, 0xA0, 0x74);
DEFINE_GUID(IID_ITestServer, 0x3F0C4E21, 0x7A5B, 0x4D6E, 0x9C, 0x1F, 0x52, 0x8B, 0x3A, 0x60, 0xD4, 0x17);

struct ITestServer : public IUnknown {
    // The process the object lives in.
    virtual DWORD STDMETHODCALLTYPE ProcessId() = 0;
    // The full path of the module the object's code is in, as GetModuleFileNameW gives it.
    virtual HRESULT STDMETHODCALLTYPE ModulePath(LPWSTR path, DWORD size) = 0;
    // 1, 2, 3 ... counted per object.
    virtual LONG STDMETHODCALLTYPE Next() = 0;
};
