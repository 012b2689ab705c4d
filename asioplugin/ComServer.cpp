// The plug-in as an in-process COM server: the module object with its lock count and cached
// class factory, the one class of its class table, and the five entry points, by ordinal.
#include "AsioPlugin.h"
#include "MessageBoxes.h"

#include <atlbase.h>
#include <atlcom.h>
#include <windows.h>

#include <cwctype>
#include <string_view>

OBJECT_ENTRY_AUTO(CLSID_AsioPlugin, CAsioPlugin)

// The module: its lock count (changed atomically), the critical section that guards the
// creation of the class factory, and the factory itself, cached for the module's life. The
// registrar's common replacement "APPID" is the empty text.
class CAsioDriverATLModule : public ATL::CAtlDllModuleT<CAsioDriverATLModule> {};

CAsioDriverATLModule _AtlModule;

namespace {

// The system default locale while the script runs, so that nothing in it depends on the
// locale of the thread that registers.
class SystemDefaultLocale {
public:
    SystemDefaultLocale() : saved_(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~SystemDefaultLocale() { SetThreadLocale(saved_); }
    SystemDefaultLocale(const SystemDefaultLocale &) = delete;
    SystemDefaultLocale &operator=(const SystemDefaultLocale &) = delete;

private:
    LCID saved_;
};

// "user" in any letter case, as at most eight characters compare.
bool IsPerUserCommandLine(LPCWSTR commandLine)
{
    constexpr std::u16string_view kUser = u"user";
    size_t length = 0;
    while (length < 8 && commandLine[length] != u'\0') {
        ++length;
    }
    if (length != kUser.size()) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (std::towlower(static_cast<wint_t>(commandLine[i])) != static_cast<wint_t>(kUser[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

STDAPI DllCanUnloadNow()
{
    // A message box still up on a thread of its own keeps the module, as its objects do.
    return !messageBoxesOpen() && _AtlModule.DllCanUnloadNow() == S_OK ? S_OK : S_FALSE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer()
{
    SystemDefaultLocale locale;
    return _AtlModule.DllRegisterServer(FALSE);
}

STDAPI DllUnregisterServer()
{
    SystemDefaultLocale locale;
    return _AtlModule.DllUnregisterServer(FALSE);
}

STDAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine)
{
    if (pszCmdLine != nullptr && IsPerUserCommandLine(pszCmdLine)) {
        ATL::AtlSetPerUserRegistration(true);
    }
    if (!bInstall) {
        return DllUnregisterServer();
    }
    HRESULT result = DllRegisterServer();
    if (FAILED(result)) {
        // What a failed registration wrote is taken back; its failure is what the caller hears.
        DllUnregisterServer();
    }
    return result;
}
