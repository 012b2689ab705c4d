// Class objects and new objects of in-process servers, found through the registry:
// HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32's default value names the server module.
#include "Apartments.h"
#include "InprocServers.h"

#include <wil/resource.h>

#include <objbase.h>
#include <winreg.h>

#include <string>
#include <utility>

namespace {

// The module path registered for `clsid`'s in-process server, or why there is none.
std::pair<HRESULT, std::u16string> InprocServerPath(REFCLSID clsid)
{
    WCHAR text[CHARS_IN_GUID];
    StringFromGUID2(clsid, text, CHARS_IN_GUID);
    const std::u16string path = u"CLSID\\" + std::u16string(text) + u"\\InprocServer32";
    wil::UniqueKey key;
    LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, key.put());
    if (status == ERROR_FILE_NOT_FOUND) {
        return {REGDB_E_CLASSNOTREG, {}};
    }
    if (status != ERROR_SUCCESS) {
        return {REGDB_E_READREGDB, {}};
    }
    std::u16string module;
    for (;;) {
        DWORD type = REG_NONE;
        DWORD bytes = static_cast<DWORD>(module.size() * sizeof(WCHAR));
        status = RegQueryValueExW(key.get(), nullptr, nullptr, &type,
                                  module.empty() ? nullptr : reinterpret_cast<LPBYTE>(module.data()), &bytes);
        if (status == ERROR_FILE_NOT_FOUND) {
            return {REGDB_E_CLASSNOTREG, {}};
        }
        if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) {
            return {REGDB_E_READREGDB, {}};
        }
        if (type != REG_SZ) {
            return {REGDB_E_READREGDB, {}};
        }
        if (status == ERROR_SUCCESS && !module.empty()) {
            module.resize(bytes / sizeof(WCHAR));
            break;
        }
        // Asked for its size (or it grew since): room for it, and ask again.
        module.assign(bytes / sizeof(WCHAR) + 1, u'\0');
    }
    while (!module.empty() && module.back() == u'\0') {
        module.pop_back();
    }
    if (module.empty()) {
        return {REGDB_E_CLASSNOTREG, {}};
    }
    return {S_OK, std::move(module)};
}

} // namespace

extern "C" HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO *pServerInfo, REFIID riid,
                                           LPVOID *ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // Remote activation is not offered. The context's other bits only modify how a server is
    // found (no code download, no failure log ...) and change nothing here.
    if (pServerInfo != nullptr) {
        return E_INVALIDARG;
    }
    if (!ole32::ThreadMayUseCom()) {
        return CO_E_NOTINITIALIZED;
    }
    // Only in-process servers are served: for any other context no server is registered.
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) {
        return REGDB_E_CLASSNOTREG;
    }
    auto [found, module] = InprocServerPath(rclsid);
    if (FAILED(found)) {
        return found;
    }
    return ole32::InprocServers::Process().GetClassObject(module, rclsid, riid, ppv);
}

extern "C" HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                           LPVOID *ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    IClassFactory *factory = nullptr;
    HRESULT result =
        CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void **>(&factory));
    if (FAILED(result)) {
        return result;
    }
    result = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    if (FAILED(result)) {
        *ppv = nullptr;
    }
    return result;
}
