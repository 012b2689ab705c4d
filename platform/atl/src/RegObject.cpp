#include "registrar/ScriptParser.h"
#include "registrar/ScriptRunner.h"

#include <win32/Text.h>

#include <atlbase.h>
#include <statreg.h>

#include <cstdio>
#include <string>
#include <variant>

namespace ATL {

namespace {

std::u16string HexText(HRESULT result)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return win32::Utf16(text);
}

} // namespace

HRESULT STDMETHODCALLTYPE CRegObject::AddReplacement(LPCOLESTR lpszKey, LPCOLESTR lpszItem)
{
    if (lpszKey == nullptr || *lpszKey == u'\0' || lpszItem == nullptr) {
        return E_INVALIDARG;
    }
    const std::u16string_view key(lpszKey);
    for (auto &[name, item] : replacements_) {
        if (win32::SameNameIgnoringCase(name, key)) {
            item = lpszItem;
            return S_OK;
        }
    }
    replacements_.emplace_back(key, lpszItem);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CRegObject::ClearReplacements()
{
    replacements_.clear();
    return S_OK;
}

HRESULT CRegObject::StringRegister(LPCOLESTR bstrData)
{
    return Run(bstrData, true);
}

HRESULT CRegObject::StringUnregister(LPCOLESTR bstrData)
{
    return Run(bstrData, false);
}

HRESULT CRegObject::Run(LPCOLESTR script, bool registering)
{
    errorText_.clear();
    if (script == nullptr) {
        errorText_ = u"registrar: no script was given";
        return E_INVALIDARG;
    }
    std::variant<atl::registrar::Script, atl::registrar::ParseError> parsed =
        atl::registrar::ParseScript(script, replacements_);
    if (const auto *error = std::get_if<atl::registrar::ParseError>(&parsed)) {
        errorText_ = u"registrar script, line " + win32::Utf16(std::to_string(error->line)) + u": " + error->message;
        return DISP_E_EXCEPTION;
    }
    bool perUser = false;
    AtlGetPerUserRegistration(&perUser);
    const auto &tree = std::get<atl::registrar::Script>(parsed);
    atl::registrar::RunResult run =
        registering ? atl::registrar::RegisterScript(tree, perUser) : atl::registrar::UnregisterScript(tree, perUser);
    if (FAILED(run.result)) {
        errorText_ = std::u16string(registering ? u"registrar: registering " : u"registrar: unregistering ") +
                     run.failedKey + u" failed with " + HexText(run.result);
    }
    return run.result;
}

} // namespace ATL
