// COM objects with ATL: the object root that counts references, the interface map that answers
// QueryInterface, the coclass with its creators and class factory, and the class table entry.
//
//   class CExample : public IExample,
//                    public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
//                    public ATL::CComCoClass<CExample, &CLSID_Example> {
//   public:
//       DECLARE_REGISTRY_RESOURCEID(106)
//       DECLARE_NOT_AGGREGATABLE(CExample)
//       BEGIN_COM_MAP(CExample)
//           COM_INTERFACE_ENTRY(IExample)              // IID_IExample
//           COM_INTERFACE_ENTRY_IID(CLSID_Example, IExample)
//       END_COM_MAP()
//       ...IExample's methods...
//   };
//   OBJECT_ENTRY_AUTO(CLSID_Example, CExample)
//
// There is no __uuidof here: COM_INTERFACE_ENTRY(X) takes the interface id IID_X, and any other
// id is named with COM_INTERFACE_ENTRY_IID. IUnknown is answered by the map's first entry.
// Objects cannot be aggregated: a class factory refuses an outer object with
// CLASS_E_NOAGGREGATION.
#pragma once

#include <atlbase.h>

#include <new>

namespace ATL {

// One line of an interface map: an interface id and how the object's pointer becomes that
// interface's. A null id ends the map.
struct _ATL_INTMAP_ENTRY {
    const IID *piid;
    IUnknown *(*pfnInterface)(void *pThis);
};

// QueryInterface through a map: E_POINTER for a null out-pointer; IUnknown is the first entry's
// interface; the interface found gets one more reference; E_NOINTERFACE (and null) for others.
inline HRESULT WINAPI AtlInternalQueryInterface(void *pThis, const _ATL_INTMAP_ENTRY *pEntries, REFIID iid,
                                                void **ppvObject)
{
    if (ppvObject == nullptr) {
        return E_POINTER;
    }
    *ppvObject = nullptr;
    for (const _ATL_INTMAP_ENTRY *entry = pEntries; entry->piid != nullptr; ++entry) {
        if ((entry == pEntries && IsEqualIID(iid, IID_IUnknown)) || IsEqualIID(iid, *entry->piid)) {
            IUnknown *found = entry->pfnInterface(pThis);
            found->AddRef();
            *ppvObject = found;
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

class CComObjectRootBase {
public:
    // Hooks a class may hide with its own: work after construction (a failure destroys the
    // object) and before destruction, and for the class as a whole when the module starts and
    // ends.
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
    static void WINAPI ObjectMain(bool /*bStarting*/) {}

    // What the creator hands a new object (the class factory takes its instance creator).
    void SetVoid(void * /*pv*/) {}

    static HRESULT WINAPI InternalQueryInterface(void *pThis, const _ATL_INTMAP_ENTRY *pEntries, REFIID iid,
                                                 void **ppvObject)
    {
        return AtlInternalQueryInterface(pThis, pEntries, iid, ppvObject);
    }

    LONG m_dwRef = 0;
};

// The object root: its reference count, counted as `ThreadModel` says (plainly for an
// apartment's objects).
template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
public:
    typedef ThreadModel _ThreadModel;

    ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
    ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
};

} // namespace ATL

#define BEGIN_COM_MAP(x)                                                                               \
public:                                                                                                \
    typedef x _ComMapClass;                                                                            \
    HRESULT _InternalQueryInterface(REFIID iid, void **ppvObject)                                      \
    {                                                                                                  \
        return this->InternalQueryInterface(static_cast<void *>(this), _GetEntries(), iid, ppvObject); \
    }                                                                                                  \
    static const ATL::_ATL_INTMAP_ENTRY *WINAPI _GetEntries()                                          \
    {                                                                                                  \
        static const ATL::_ATL_INTMAP_ENTRY _entries[] = {

// `iid` answered by the object's `x` interface.
#define COM_INTERFACE_ENTRY_IID(iid, x) \
    {&(iid), [](void *pThis) -> IUnknown * { return static_cast<x *>(static_cast<_ComMapClass *>(pThis)); }},
#define COM_INTERFACE_ENTRY(x) COM_INTERFACE_ENTRY_IID(IID_##x, x)
// IID_x answered through the base x2, where x is reached by more than one path.
#define COM_INTERFACE_ENTRY2(x, x2)                                                      \
    {&IID_##x, [](void *pThis) -> IUnknown * {                                           \
         return static_cast<x *>(static_cast<x2 *>(static_cast<_ComMapClass *>(pThis))); \
     }},

// The class stays abstract: CComObject<x> (or CComObjectCached<x>) gives it IUnknown's methods.
#define END_COM_MAP()                                       \
    {                                                       \
        nullptr, nullptr                                    \
    }                                                       \
    }                                                       \
    ;                                                       \
    return _entries;                                        \
    }                                                       \
    virtual ULONG STDMETHODCALLTYPE AddRef() override = 0;  \
    virtual ULONG STDMETHODCALLTYPE Release() override = 0; \
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **) override = 0;

namespace ATL {

// The object as COM sees it: its IUnknown over the class's map, a module lock from construction
// to destruction, destroyed by the Release that ends its count.
template <class Base>
class CComObject : public Base {
public:
    typedef Base _BaseClass;

    explicit CComObject(void * /*pv*/ = nullptr) { _pAtlModule->Lock(); }
    virtual ~CComObject()
    {
        this->FinalRelease();
        _pAtlModule->Unlock();
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return this->InternalAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG count = this->InternalRelease();
        if (count == 0) {
            // Locked around the destruction, so the module cannot be judged unused while the
            // object's destructor still runs in it.
            _pAtlModule->Lock();
            delete this;
            _pAtlModule->Unlock();
        }
        return count;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppvObject) override
    {
        return this->_InternalQueryInterface(iid, ppvObject);
    }
};

// An object the module keeps (its class factory): the module's own reference does not lock the
// module, every further one does (the count going from 1 to 2 locks, from 2 to 1 unlocks).
template <class Base>
class CComObjectCached : public Base {
public:
    typedef Base _BaseClass;

    explicit CComObjectCached(void * /*pv*/ = nullptr) {}
    virtual ~CComObjectCached() { this->FinalRelease(); }

    ULONG STDMETHODCALLTYPE AddRef() override
    {
        ULONG count = this->InternalAddRef();
        if (count == 2) {
            _pAtlModule->Lock();
        }
        return count;
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG count = this->InternalRelease();
        if (count == 0) {
            delete this;
        } else if (count == 1) {
            _pAtlModule->Unlock();
        }
        return count;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppvObject) override
    {
        return this->_InternalQueryInterface(iid, ppvObject);
    }
};

// Makes a T1 and hands out its `riid` interface: E_OUTOFMEMORY when it cannot be allocated; the
// object is destroyed again when FinalConstruct or QueryInterface fails, and that failure
// returned.
template <class T1>
class CComCreator {
public:
    static HRESULT WINAPI CreateInstance(void *pv, REFIID riid, LPVOID *ppv)
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        T1 *object;
        try {
            object = new T1(pv);
        } catch (const std::bad_alloc &) {
            return E_OUTOFMEMORY;
        }
        object->SetVoid(pv);
        // Held over FinalConstruct, so that work there which takes and drops a reference to the
        // object does not destroy it.
        object->InternalAddRef();
        HRESULT result = object->FinalConstruct();
        object->InternalRelease();
        if (SUCCEEDED(result)) {
            result = object->QueryInterface(riid, ppv);
        }
        if (FAILED(result)) {
            delete object;
        }
        return result;
    }
};

// Refuses with `hr`.
template <HRESULT hr>
class CComFailCreator {
public:
    static HRESULT WINAPI CreateInstance(void *, REFIID, LPVOID *ppv)
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        return hr;
    }
};

// T1 without an outer object (pv), T2 with one.
template <class T1, class T2>
class CComCreator2 {
public:
    static HRESULT WINAPI CreateInstance(void *pv, REFIID riid, LPVOID *ppv)
    {
        return pv == nullptr ? T1::CreateInstance(nullptr, riid, ppv) : T2::CreateInstance(pv, riid, ppv);
    }
};

// The class factory of one class: makes its objects with the class's instance creator, and
// locks the module for LockServer.
class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(CComClassFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    virtual ~CComClassFactory() = default;

    HRESULT STDMETHODCALLTYPE CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void **ppvObj) override
    {
        if (ppvObj == nullptr) {
            return E_POINTER;
        }
        *ppvObj = nullptr;
        // An outer object may only ask for the inner object's IUnknown.
        if (pUnkOuter != nullptr && !IsEqualIID(riid, IID_IUnknown)) {
            return CLASS_E_NOAGGREGATION;
        }
        return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
    }

    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override
    {
        if (fLock) {
            _pAtlModule->Lock();
        } else {
            _pAtlModule->Unlock();
        }
        return S_OK;
    }

    void SetVoid(void *pv) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC *>(pv); }

    _ATL_CREATORFUNC *m_pfnCreateInstance = nullptr;
};

} // namespace ATL

#define DECLARE_CLASSFACTORY() \
    typedef ATL::CComCreator<ATL::CComObjectCached<ATL::CComClassFactory>> _ClassFactoryCreatorClass;

#define DECLARE_NOT_AGGREGATABLE(x)                                                                              \
public:                                                                                                          \
    typedef ATL::CComCreator2<ATL::CComCreator<ATL::CComObject<x>>, ATL::CComFailCreator<CLASS_E_NOAGGREGATION>> \
        _CreatorClass;

// The class's registrar script is the module's "REGISTRY" resource `x`.
#define DECLARE_REGISTRY_RESOURCEID(x)                                     \
    static HRESULT WINAPI UpdateRegistry(BOOL bRegister)                   \
    {                                                                      \
        return ATL::_pAtlModule->UpdateRegistryFromResource(x, bRegister); \
    }

namespace ATL {

// A creatable class: its class factory, its creator (not aggregatable) and its class id.
template <class T, const CLSID *pclsid = &CLSID_NULL>
class CComCoClass {
public:
    DECLARE_CLASSFACTORY()
    DECLARE_NOT_AGGREGATABLE(T)

    static const CLSID &WINAPI GetObjectCLSID() { return *pclsid; }
};

} // namespace ATL

// The class's entry in the module's class table, placed in the section the module's
// AtlObjectMap() reads; one entry however many files include it.
#define OBJECT_ENTRY_AUTO(clsid, class)                                                                              \
    inline ATL::_ATL_OBJMAP_ENTRY atlObjectMapEntry_##class = {&(clsid),                                             \
                                                               class ::UpdateRegistry,                               \
                                                               class ::_ClassFactoryCreatorClass::CreateInstance,    \
                                                               class ::_CreatorClass::CreateInstance,                \
                                                               nullptr,                                              \
                                                               class ::ObjectMain};                                  \
    [[gnu::used, gnu::section("atl_object_map")]] inline ATL::_ATL_OBJMAP_ENTRY *const atlObjectMapPointer_##class = \
        &atlObjectMapEntry_##class;
