// The in-process servers COM has loaded in this process: each module once, asked for class
// objects by its DllGetClassObject and freed when its DllCanUnloadNow allows.
#pragma once

#include <objbase.h>

#include <mutex>
#include <string>
#include <vector>

namespace ole32 {

class InprocServers {
public:
    // Never destroyed: a server may still be freed while the process exits.
    static InprocServers &Process();

    // The class object of `clsid` from the module at `path`, loaded if it is not yet.
    HRESULT GetClassObject(const std::u16string &path, REFCLSID clsid, REFIID riid, void **ppv);
    // Frees the servers whose DllCanUnloadNow answers S_OK.
    void FreeUnused();
    // Frees every server, whatever it answers.
    void FreeAll();

private:
    using CanUnloadNow = HRESULT(STDAPICALLTYPE *)();

    struct Server {
        HMODULE module;
        CanUnloadNow canUnloadNow; // null for a server that cannot say: it stays until FreeAll
    };

    InprocServers() = default;

    // Keeps the module reference a call took as the server's own when the list has none for
    // that module, and gives it back otherwise.
    void Keep(HMODULE module);

    std::mutex lock_;
    std::vector<Server> servers_;
};

} // namespace ole32
