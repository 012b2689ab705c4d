// The registrar as a module's code sees it while adding its replacements.
#pragma once

#include <unknwn.h>
#include <wtypesbase.h>

namespace ATL {

// What AddCommonRGSReplacements is handed: the replacements the next script run will put in.
struct IRegistrarBase {
    // %lpszKey% becomes lpszItem (names are matched without regard to case; a later one wins).
    virtual HRESULT STDMETHODCALLTYPE AddReplacement(LPCOLESTR lpszKey, LPCOLESTR lpszItem) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearReplacements() = 0;

protected:
    ~IRegistrarBase() = default;
};

} // namespace ATL
