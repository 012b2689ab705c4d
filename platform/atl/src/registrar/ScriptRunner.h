// A parsed registrar script applied to the registry, or taken out of it again.
//
// Registration creates every key that is missing, removes a ForceRemove key's tree first and a
// Delete key's tree only, and sets the values. Unregistration goes the other way: the values the
// script sets are deleted, and each key it names is removed once nothing is left below it,
// except NoRemove keys; a subkey that another program added keeps its parent. Keys and values
// already gone are no failure. With per-user registration, HKCR stands for
// HKEY_CURRENT_USER\Software\Classes.
#pragma once

#include "Script.h"

#include <winerror.h>

#include <string>

namespace atl::registrar {

struct RunResult {
    HRESULT result = S_OK;    // the first failure (an HRESULT of the registry's error), or S_OK
    std::u16string failedKey; // where it failed, as the script names it ("HKCR\\CLSID\\{...}")
};

// Registration stops at its first failure; unregistration goes on and removes what it can.
RunResult RegisterScript(const Script &script, bool perUser);
RunResult UnregisterScript(const Script &script, bool perUser);

} // namespace atl::registrar
