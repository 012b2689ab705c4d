// The module as an in-process COM server written with the ATL subset: one class, its registrar
// script from the module's "REGISTRY" resource, and the five entry points a server exports.
#include "TestServer.h"
#include "resource.h"

#include <atlbase.h>
#include <atlcom.h>

#include <string>

class CTestServer : public ITestServer,
                    public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
                    public ATL::CComCoClass<CTestServer, &CLSID_TestModule> {
public:
    DECLARE_REGISTRY_RESOURCEID(IDR_TEST_MODULE)
    DECLARE_NOT_AGGREGATABLE(CTestServer)

    BEGIN_COM_MAP(CTestServer)
    COM_INTERFACE_ENTRY(ITestServer)
    END_COM_MAP()

    DWORD STDMETHODCALLTYPE ProcessId() override { return GetCurrentProcessId(); }

    HRESULT STDMETHODCALLTYPE ModulePath(LPWSTR path, DWORD size) override
    {
        DWORD length = GetModuleFileNameW(ATL::_AtlBaseModule.GetModuleInstance(), path, size);
        return length == 0 || length == size ? HRESULT_FROM_WIN32(GetLastError()) : S_OK;
    }

    LONG STDMETHODCALLTYPE Next() override { return ++count_; }

private:
    LONG count_ = 0;
};

OBJECT_ENTRY_AUTO(CLSID_TestModule, CTestServer)

class CTestModuleServer : public ATL::CAtlDllModuleT<CTestModuleServer> {};
CTestModuleServer _AtlModule;

STDAPI DllCanUnloadNow()
{
    return _AtlModule.DllCanUnloadNow();
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
{
    return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer()
{
    return _AtlModule.DllRegisterServer(FALSE);
}

STDAPI DllUnregisterServer()
{
    return _AtlModule.DllUnregisterServer(FALSE);
}

// "user" (in any case) registers for the current user only.
STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine)
{
    if (pszCmdLine != nullptr) {
        std::u16string command(pszCmdLine);
        for (char16_t &unit : command) {
            unit = unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
        }
        ATL::AtlSetPerUserRegistration(command == u"user");
    }
    return bInstall ? DllRegisterServer() : DllUnregisterServer();
}
