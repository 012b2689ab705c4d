// The registrar: runs a registry script (the language atlbase.h's modules keep in a "REGISTRY"
// resource) to register a module's classes, or to unregister them.
//
//   ATL::CRegObject registrar;
//   registrar.AddReplacement(OLESTR("MODULE"), modulePath);
//   HRESULT hr = registrar.StringRegister(script);   // or ResourceRegister(modulePath, 106, OLESTR("REGISTRY"))
//
// A script is parsed as a whole before the registry is touched: one with an error changes
// nothing, fails with DISP_E_EXCEPTION, and GetErrorText() names the line and what is wrong.
// Registry failures come back as the HRESULT of the system error. The language and the rules of
// registration and unregistration are described in the registrar's sources
// (platform/atl/src/registrar/ScriptParser.h and ScriptRunner.h).
#pragma once

#include <atliface.h>

#include <string>
#include <utility>
#include <vector>

namespace ATL {

class CRegObject : public IRegistrarBase {
public:
    CRegObject() = default;
    CRegObject(const CRegObject &) = delete;
    CRegObject &operator=(const CRegObject &) = delete;
    ~CRegObject() = default;

    HRESULT STDMETHODCALLTYPE AddReplacement(LPCOLESTR lpszKey, LPCOLESTR lpszItem) override;
    HRESULT STDMETHODCALLTYPE ClearReplacements() override;

    // The script in a string.
    HRESULT StringRegister(LPCOLESTR bstrData);
    HRESULT StringUnregister(LPCOLESTR bstrData);

    // The script in a resource of the module file `szFileName`: of type `szType` (modules keep
    // theirs as "REGISTRY"), with the id `nID` or the name `szID`, as UTF-8 text. The file is
    // loaded as a module for it (the module registering itself is loaded already).
    HRESULT ResourceRegister(LPCOLESTR szFileName, UINT nID, LPCOLESTR szType);
    HRESULT ResourceUnregister(LPCOLESTR szFileName, UINT nID, LPCOLESTR szType);
    HRESULT ResourceRegisterSz(LPCOLESTR szFileName, LPCOLESTR szID, LPCOLESTR szType);
    HRESULT ResourceUnregisterSz(LPCOLESTR szFileName, LPCOLESTR szID, LPCOLESTR szType);

    // Why the last register or unregister call failed, for a person to read ("registrar script,
    // line 4: ..."); empty after one that succeeded. Not a part of the system's registrar.
    LPCOLESTR GetErrorText() const { return errorText_.c_str(); }

private:
    HRESULT Run(LPCOLESTR script, bool registering);
    HRESULT RunResource(LPCOLESTR fileName, LPCOLESTR id, LPCOLESTR type, bool registering);

    std::vector<std::pair<std::u16string, std::u16string>> replacements_;
    std::u16string errorText_;
};

} // namespace ATL
