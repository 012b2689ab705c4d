// The module's registration from its registrar script resource.
#include <win32/Text.h>

#include <atlbase.h>

#include <cstdio>
#include <string>

namespace ATL {

namespace {

// The module's full path, whatever its length.
std::u16string ModulePath(HMODULE module)
{
    std::u16string path(260, u'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

} // namespace

HRESULT CAtlModule::UpdateRegistryFromResource(UINT nResID, BOOL bRegister, _ATL_REGMAP_ENTRY *pMapEntries)
{
    return UpdateRegistry(reinterpret_cast<LPCOLESTR>(static_cast<ULONG_PTR>(nResID)), bRegister, pMapEntries);
}

HRESULT CAtlModule::UpdateRegistryFromResource(LPCOLESTR lpszRes, BOOL bRegister, _ATL_REGMAP_ENTRY *pMapEntries)
{
    return UpdateRegistry(lpszRes, bRegister, pMapEntries);
}

HRESULT CAtlModule::UpdateRegistry(LPCOLESTR lpszRes, BOOL bRegister, _ATL_REGMAP_ENTRY *pMapEntries)
{
    CRegObject registrar;
    HRESULT result = AddCommonRGSReplacements(&registrar);
    if (FAILED(result)) {
        return result;
    }
    const std::u16string path = ModulePath(_AtlBaseModule.GetModuleInstance());
    if (path.empty()) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    registrar.AddReplacement(OLESTR("MODULE"), path.c_str());
    registrar.AddReplacement(OLESTR("MODULE_RAW"), path.c_str());
    for (_ATL_REGMAP_ENTRY *entry = pMapEntries; entry != nullptr && entry->szKey != nullptr; ++entry) {
        if (FAILED(result = registrar.AddReplacement(entry->szKey, entry->szData))) {
            return result;
        }
    }
    result = bRegister ? registrar.ResourceRegisterSz(path.c_str(), lpszRes, OLESTR("REGISTRY"))
                       : registrar.ResourceUnregisterSz(path.c_str(), lpszRes, OLESTR("REGISTRY"));
    if (FAILED(result)) {
        std::fprintf(stderr, "%s: %s\n", win32::Utf8(path).c_str(), win32::Utf8(registrar.GetErrorText()).c_str());
    }
    return result;
}

} // namespace ATL
