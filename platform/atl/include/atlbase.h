// The ATL subset an in-process COM server is written with: the module (its lock count, its class
// table and the class factories it caches), thread models, a critical section, and the switch to
// per-user registration. atlcom.h adds objects, interface maps and class factories; statreg.h the
// registrar.
//
// This header (and the static library vexlo_atl behind it) is linked into each module that uses
// it, so every module has its own _pAtlModule, class table and per-user switch, as on Windows.
//
//   class CMyModule : public ATL::CAtlDllModuleT<CMyModule> {};
//   CMyModule _AtlModule;
//   STDAPI DllCanUnloadNow() { return _AtlModule.DllCanUnloadNow(); }
//   STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
//   {
//       return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
//   }
//   STDAPI DllRegisterServer() { return _AtlModule.DllRegisterServer(FALSE); }
//   STDAPI DllUnregisterServer() { return _AtlModule.DllUnregisterServer(FALSE); }
#pragma once

#include <atliface.h>
#include <objbase.h>
#include <statreg.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <span>

namespace ATL {

// Per-user registration: HKCR in registrar scripts stands for HKEY_CURRENT_USER\Software\Classes
// (for this module, from now on). Off at first.
HRESULT AtlSetPerUserRegistration(bool bEnable);
HRESULT AtlGetPerUserRegistration(bool *pbEnabled);

// A critical section: one thread at a time, which may enter it again.
class CComCriticalSection {
public:
    HRESULT Lock()
    {
        mutex_.lock();
        return S_OK;
    }
    HRESULT Unlock()
    {
        mutex_.unlock();
        return S_OK;
    }

private:
    std::recursive_mutex mutex_;
};

// Holds `TLock` for the scope.
template <class TLock>
class CComCritSecLock {
public:
    explicit CComCritSecLock(TLock &cs) : cs_(cs) { cs_.Lock(); }
    ~CComCritSecLock() { cs_.Unlock(); }
    CComCritSecLock(const CComCritSecLock &) = delete;
    CComCritSecLock &operator=(const CComCritSecLock &) = delete;

private:
    TLock &cs_;
};

// How an object counts its references: plainly, for objects of one apartment's thread, or
// atomically, for objects any thread may call.
class CComSingleThreadModel {
public:
    static ULONG WINAPI Increment(LONG *p) { return static_cast<ULONG>(++*p); }
    static ULONG WINAPI Decrement(LONG *p) { return static_cast<ULONG>(--*p); }
};

class CComMultiThreadModel {
public:
    static ULONG WINAPI Increment(LONG *p) { return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_add(1) + 1); }
    static ULONG WINAPI Decrement(LONG *p) { return static_cast<ULONG>(std::atomic_ref<LONG>(*p).fetch_sub(1) - 1); }
};

typedef HRESULT(WINAPI _ATL_CREATORFUNC)(void *pv, REFIID riid, LPVOID *ppv);

// One class of the module's class table (OBJECT_ENTRY_AUTO in atlcom.h makes them).
struct _ATL_OBJMAP_ENTRY {
    const CLSID *pclsid;
    HRESULT(WINAPI *pfnUpdateRegistry)(BOOL bRegister); // runs the class's registrar script
    _ATL_CREATORFUNC *pfnGetClassObject;                // makes the class factory
    _ATL_CREATORFUNC *pfnCreateInstance;                // makes an object, for the factory
    IUnknown *pCF;                                      // the factory, made on first demand and kept
    void(WINAPI *pfnObjectMain)(bool bStarting);        // the class's start-up and shut-down work
};

// A replacement for a registrar script: %szKey% becomes szData.
struct _ATL_REGMAP_ENTRY {
    LPCOLESTR szKey;
    LPCOLESTR szData;
};

} // namespace ATL

// The module's class table: the entries OBJECT_ENTRY_AUTO placed in a section of this module's
// own, which the linker bounds with these two symbols (absent while the module has no class).
extern "C" {
extern ATL::_ATL_OBJMAP_ENTRY *const __start_atl_object_map[] __attribute__((weak, visibility("hidden")));
extern ATL::_ATL_OBJMAP_ENTRY *const __stop_atl_object_map[] __attribute__((weak, visibility("hidden")));
}

namespace ATL {

inline std::span<_ATL_OBJMAP_ENTRY *const> AtlObjectMap()
{
    if (__start_atl_object_map == nullptr) {
        return {};
    }
    return {__start_atl_object_map, __stop_atl_object_map};
}

// The module the code is linked into: its handle, found from an address inside it.
class CAtlBaseModule {
public:
    CAtlBaseModule()
    {
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(this), &m_hInst);
        m_hInstResource = m_hInst;
    }

    HINSTANCE GetModuleInstance() const { return m_hInst; }
    HINSTANCE GetResourceInstance() const { return m_hInstResource; }

    HINSTANCE m_hInst = nullptr;
    HINSTANCE m_hInstResource = nullptr;
};

inline CAtlBaseModule _AtlBaseModule;

class CAtlModule;
// The module object of this module, set when it is constructed.
inline CAtlModule *_pAtlModule = nullptr;

class CAtlModule {
public:
    CAtlModule() { _pAtlModule = this; }
    virtual ~CAtlModule() { _pAtlModule = nullptr; }
    CAtlModule(const CAtlModule &) = delete;
    CAtlModule &operator=(const CAtlModule &) = delete;

    // The module lock count: objects, locks by IClassFactory::LockServer and class factories
    // handed out hold the module loaded. Each returns the new count.
    virtual LONG Lock() { return ++m_nLockCnt; }
    virtual LONG Unlock() { return --m_nLockCnt; }
    virtual LONG GetLockCount() { return m_nLockCnt.load(); }
    // The replacements every registrar script of the module gets besides %MODULE%.
    virtual HRESULT AddCommonRGSReplacements(IRegistrarBase *pRegistrar) = 0;

    // Runs the module's registrar script, the resource of type "REGISTRY" with id `nResID` (or
    // name `lpszRes`), with %MODULE% (the module's full path, also as %MODULE_RAW%), the common
    // replacements and `pMapEntries` (ended by an entry with a null key). A failure's text goes
    // to standard error, as the system's debug output would show it.
    HRESULT UpdateRegistryFromResource(UINT nResID, BOOL bRegister, _ATL_REGMAP_ENTRY *pMapEntries = nullptr);
    HRESULT UpdateRegistryFromResource(LPCOLESTR lpszRes, BOOL bRegister, _ATL_REGMAP_ENTRY *pMapEntries = nullptr);

    std::atomic<LONG> m_nLockCnt{0};
    CComCriticalSection m_csObjMap; // guards the creation of the class factories

private:
    HRESULT UpdateRegistry(LPCOLESTR lpszRes, BOOL bRegister, _ATL_REGMAP_ENTRY *pMapEntries);
};

template <class T>
class CAtlModuleT : public CAtlModule {
public:
    // A module with an application id hides this with its own.
    static LPCOLESTR WINAPI GetAppId() { return OLESTR(""); }

    HRESULT AddCommonRGSReplacements(IRegistrarBase *pRegistrar) override
    {
        return pRegistrar->AddReplacement(OLESTR("APPID"), T::GetAppId());
    }

    // Registers the classes of the class table (only `pCLSID` when given), stopping at the first
    // failure. Modules here carry no type libraries: asking for one fails after the classes.
    HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID *pCLSID = nullptr)
    {
        for (_ATL_OBJMAP_ENTRY *entry : AtlObjectMap()) {
            if (pCLSID != nullptr && !IsEqualCLSID(*pCLSID, *entry->pclsid)) {
                continue;
            }
            if (HRESULT result = entry->pfnUpdateRegistry(TRUE); FAILED(result)) {
                return result;
            }
        }
        return bRegTypeLib ? TYPE_E_CANTLOADLIBRARY : S_OK;
    }

    // Unregisters them all, going on past a failure; the first failure or S_OK.
    HRESULT UnregisterServer(BOOL bUnRegTypeLib, const CLSID *pCLSID = nullptr)
    {
        HRESULT first = S_OK;
        for (_ATL_OBJMAP_ENTRY *entry : AtlObjectMap()) {
            if (pCLSID != nullptr && !IsEqualCLSID(*pCLSID, *entry->pclsid)) {
                continue;
            }
            HRESULT result = entry->pfnUpdateRegistry(FALSE);
            if (SUCCEEDED(first) && FAILED(result)) {
                first = result;
            }
        }
        return SUCCEEDED(first) && bUnRegTypeLib ? TYPE_E_CANTLOADLIBRARY : first;
    }
};

// The module object of an in-process server: what its exported entry points call.
template <class T>
class CAtlDllModuleT : public CAtlModuleT<T> {
public:
    CAtlDllModuleT()
    {
        for (_ATL_OBJMAP_ENTRY *entry : AtlObjectMap()) {
            entry->pfnObjectMain(true);
        }
    }

    // The module is being unloaded: the cached factories go, then each class's shut-down work.
    ~CAtlDllModuleT() override
    {
        for (_ATL_OBJMAP_ENTRY *entry : AtlObjectMap()) {
            if (entry->pCF != nullptr) {
                entry->pCF->Release();
                entry->pCF = nullptr;
            }
            entry->pfnObjectMain(false);
        }
    }

    HRESULT DllCanUnloadNow() { return this->GetLockCount() == 0 ? S_OK : S_FALSE; }

    HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
    {
        return static_cast<T *>(this)->GetClassObject(rclsid, riid, ppv);
    }

    HRESULT DllRegisterServer(BOOL bRegTypeLib = TRUE) { return static_cast<T *>(this)->RegisterServer(bRegTypeLib); }
    HRESULT DllUnregisterServer(BOOL bUnRegTypeLib = TRUE)
    {
        return static_cast<T *>(this)->UnregisterServer(bUnRegTypeLib);
    }

    // The `riid` interface of the class factory of `rclsid`: made on the first request under the
    // module's critical section and cached for the module's life. The cached reference does not
    // lock the module; those handed out do.
    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID *ppv)
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        for (_ATL_OBJMAP_ENTRY *entry : AtlObjectMap()) {
            if (!IsEqualCLSID(rclsid, *entry->pclsid)) {
                continue;
            }
            {
                CComCritSecLock<CComCriticalSection> hold(this->m_csObjMap);
                if (entry->pCF == nullptr) {
                    HRESULT made = entry->pfnGetClassObject(reinterpret_cast<void *>(entry->pfnCreateInstance),
                                                            IID_IUnknown, reinterpret_cast<LPVOID *>(&entry->pCF));
                    if (FAILED(made)) {
                        return made;
                    }
                }
            }
            return entry->pCF->QueryInterface(riid, ppv);
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    }
};

} // namespace ATL
