// Each server module is held by one reference of the list's own. A call that asks a module for a
// class object holds a reference of its own while it runs, so a CoFreeUnusedLibraries on another
// thread cannot unload the module under it; at its end that reference either becomes the list's
// (the module was not listed, or was dropped from the list meanwhile) or is given back.
#include "InprocServers.h"

#include <libloaderapi.h>

#include <algorithm>

namespace ole32 {

namespace {

using GetClassObjectEntry = HRESULT(STDAPICALLTYPE *)(REFCLSID, REFIID, LPVOID *);

// The module's export `name` as the function it is.
template <typename Function>
Function Export(HMODULE module, const char *name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

void FreeModules(const std::vector<HMODULE> &modules)
{
    // Outside the lock: unloading runs the module's static destructors, which may call COM.
    for (HMODULE module : modules) {
        FreeLibrary(module);
    }
}

} // namespace

InprocServers &InprocServers::Process()
{
    static InprocServers *const servers = new InprocServers;
    return *servers;
}

HRESULT InprocServers::GetClassObject(const std::u16string &path, REFCLSID clsid, REFIID riid, void **ppv)
{
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    auto entry = Export<GetClassObjectEntry>(module, "DllGetClassObject");
    if (entry == nullptr) {
        FreeLibrary(module);
        return CO_E_ERRORINDLL;
    }
    HRESULT result = entry(clsid, riid, ppv);
    // Kept even when it has no such class, as the system keeps it, until it says it can go.
    Keep(module);
    return result;
}

void InprocServers::Keep(HMODULE module)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto listed = std::find_if(servers_.begin(), servers_.end(),
                                   [module](const Server &server) { return server.module == module; });
        if (listed == servers_.end()) {
            servers_.push_back({module, Export<CanUnloadNow>(module, "DllCanUnloadNow")});
            return;
        }
    }
    FreeLibrary(module);
}

void InprocServers::FreeUnused()
{
    std::vector<HMODULE> unused;
    {
        // Asked under the lock: a class object handed out meanwhile is counted by the server
        // before the call that fetched it ends, and that call cannot end while we decide.
        std::lock_guard<std::mutex> hold(lock_);
        std::erase_if(servers_, [&unused](const Server &server) {
            if (server.canUnloadNow == nullptr || server.canUnloadNow() != S_OK) {
                return false;
            }
            unused.push_back(server.module);
            return true;
        });
    }
    FreeModules(unused);
}

void InprocServers::FreeAll()
{
    std::vector<HMODULE> all;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (const Server &server : servers_) {
            all.push_back(server.module);
        }
        servers_.clear();
    }
    FreeModules(all);
}

} // namespace ole32

extern "C" void WINAPI CoFreeUnusedLibraries(void)
{
    ole32::InprocServers::Process().FreeUnused();
}
