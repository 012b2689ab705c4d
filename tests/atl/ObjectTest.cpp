// ATL objects within one process: the class table, the cached class factory and what it counts,
// CreateInstance's failures, and QueryInterface through the interface map. The test program is
// the module here: its module object and class table are those of atlbase.h and atlcom.h.
#include <atlbase.h>
#include <atlcom.h>

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

DEFINE_GUID(CLSID_Counter, 0x5D1E6A40, 0x31C2, 0x4B07, 0x9A, 0x3E, 0x27, 0x40, 0x6C, 0x81, 0x10, 0x01);
DEFINE_GUID(CLSID_Other, 0x5D1E6A40, 0x31C2, 0x4B07, 0x9A, 0x3E, 0x27, 0x40, 0x6C, 0x81, 0x10, 0x02);
DEFINE_GUID(CLSID_Unknown, 0x5D1E6A40, 0x31C2, 0x4B07, 0x9A, 0x3E, 0x27, 0x40, 0x6C, 0x81, 0x10, 0x03);
DEFINE_GUID(IID_ICounter, 0x5D1E6A40, 0x31C2, 0x4B07, 0x9A, 0x3E, 0x27, 0x40, 0x6C, 0x81, 0x20, 0x01);
DEFINE_GUID(IID_INamed, 0x5D1E6A40, 0x31C2, 0x4B07, 0x9A, 0x3E, 0x27, 0x40, 0x6C, 0x81, 0x20, 0x02);

struct ICounter : public IUnknown {
    virtual LONG STDMETHODCALLTYPE Next() = 0;
};

struct INamed : public IUnknown {
    virtual const char *STDMETHODCALLTYPE Name() = 0;
};

// What the tests make the classes do, and what they saw.
struct Behaviour {
    bool failAllocation = false;
    HRESULT finalConstruct = S_OK;
    int alive = 0;
    bool otherRegistrationFails = false;
    int registrations = 0;
    int unregistrations = 0;
};
Behaviour behaviour;

class CCounter : public ICounter,
                 public INamed,
                 public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
                 public ATL::CComCoClass<CCounter, &CLSID_Counter> {
public:
    BEGIN_COM_MAP(CCounter)
    COM_INTERFACE_ENTRY(ICounter)
    COM_INTERFACE_ENTRY(INamed)
    COM_INTERFACE_ENTRY_IID(CLSID_Counter, ICounter)
    END_COM_MAP()

    static HRESULT WINAPI UpdateRegistry(BOOL bRegister)
    {
        ++(bRegister ? behaviour.registrations : behaviour.unregistrations);
        return S_OK;
    }

    static void *operator new(std::size_t size)
    {
        if (behaviour.failAllocation) {
            throw std::bad_alloc();
        }
        return ::operator new(size);
    }
    static void operator delete(void *object) { ::operator delete(object); }

    CCounter() { ++behaviour.alive; }
    virtual ~CCounter() { --behaviour.alive; }

    HRESULT FinalConstruct() { return behaviour.finalConstruct; }

    LONG STDMETHODCALLTYPE Next() override { return ++count_; }
    const char *STDMETHODCALLTYPE Name() override { return "counter"; }

private:
    LONG count_ = 0;
};

OBJECT_ENTRY_AUTO(CLSID_Counter, CCounter)

// A second class, so that the class table has more than one entry.
class COther : public INamed,
               public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
               public ATL::CComCoClass<COther, &CLSID_Other> {
public:
    BEGIN_COM_MAP(COther)
    COM_INTERFACE_ENTRY(INamed)
    END_COM_MAP()

    static HRESULT WINAPI UpdateRegistry(BOOL bRegister)
    {
        ++(bRegister ? behaviour.registrations : behaviour.unregistrations);
        return behaviour.otherRegistrationFails ? SELFREG_E_CLASS : S_OK;
    }
    const char *STDMETHODCALLTYPE Name() override { return "other"; }
};

OBJECT_ENTRY_AUTO(CLSID_Other, COther)

class CTestModule : public ATL::CAtlDllModuleT<CTestModule> {};
CTestModule _AtlModule;

// Released when the test is done with it.
template <typename Interface>
class Held {
public:
    Held() = default;
    ~Held()
    {
        if (pointer != nullptr) {
            pointer->Release();
        }
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

    void **Out() { return reinterpret_cast<void **>(&pointer); }
    Interface *operator->() const { return pointer; }

    Interface *pointer = nullptr;
};

class AtlObjects : public ::testing::Test {
protected:
    void SetUp() override { behaviour = Behaviour(); }
    void TearDown() override
    {
        EXPECT_EQ(behaviour.alive, 0) << "every object made was destroyed";
        EXPECT_EQ(_AtlModule.GetLockCount(), 0);
    }

    // The factory, as a client of the module gets it.
    void GetFactory(Held<IClassFactory> &factory)
    {
        ASSERT_EQ(_AtlModule.DllGetClassObject(CLSID_Counter, IID_IClassFactory, factory.Out()), S_OK);
        ASSERT_NE(factory.pointer, nullptr);
    }
};

TEST_F(AtlObjects, TheClassFactoryIsMadeOnceAndLocksTheModuleOnlyWhileAClientHoldsIt)
{
    EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK);
    IClassFactory *first = nullptr;
    {
        Held<IClassFactory> factory;
        GetFactory(factory);
        first = factory.pointer;
        EXPECT_EQ(_AtlModule.GetLockCount(), 1);
        EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_FALSE);
    }
    EXPECT_EQ(_AtlModule.DllCanUnloadNow(), S_OK) << "the module's own reference to its factory does not lock it";

    Held<IClassFactory> again;
    GetFactory(again);
    EXPECT_EQ(again.pointer, first) << "the cached factory";
    Held<IUnknown> asUnknown;
    ASSERT_EQ(_AtlModule.DllGetClassObject(CLSID_Counter, IID_IUnknown, asUnknown.Out()), S_OK);
    EXPECT_EQ(_AtlModule.GetLockCount(), 1) << "one lock, however many client references";
}

TEST_F(AtlObjects, ObjectsAndServerLocksKeepTheModuleLoaded)
{
    Held<IClassFactory> factory;
    GetFactory(factory);
    {
        Held<ICounter> counter;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICounter, counter.Out()), S_OK);
        EXPECT_EQ(counter->Next(), 1);
        EXPECT_EQ(counter->Next(), 2);
        EXPECT_EQ(behaviour.alive, 1);
        EXPECT_EQ(_AtlModule.GetLockCount(), 2) << "the factory held, and the object";
    }
    EXPECT_EQ(behaviour.alive, 0) << "the last Release destroyed it";
    EXPECT_EQ(_AtlModule.GetLockCount(), 1);

    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(_AtlModule.GetLockCount(), 2);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(_AtlModule.GetLockCount(), 1);
}

TEST_F(AtlObjects, GetClassObjectAnswersOnlyForTheClassesOfItsTable)
{
    void *object = &object;
    EXPECT_EQ(_AtlModule.DllGetClassObject(CLSID_Unknown, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(_AtlModule.DllGetClassObject(CLSID_Counter, IID_IClassFactory, nullptr), E_POINTER);
    object = &object;
    EXPECT_EQ(_AtlModule.DllGetClassObject(CLSID_Counter, IID_ICounter, &object), E_NOINTERFACE)
        << "a factory is no counter";
    EXPECT_EQ(object, nullptr);

    Held<IClassFactory> other;
    ASSERT_EQ(_AtlModule.DllGetClassObject(CLSID_Other, IID_IClassFactory, other.Out()), S_OK);
    Held<INamed> named;
    ASSERT_EQ(other->CreateInstance(nullptr, IID_INamed, named.Out()), S_OK);
    EXPECT_STREQ(named->Name(), "other");
}

struct Refusal {
    const char *name;
    bool outer;
    bool nullOut;
    const IID *iid;
    bool failAllocation;
    HRESULT finalConstruct;
    HRESULT expected;
};

class CreateInstanceRefuses : public AtlObjects, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CreateInstanceRefuses, LeavingNoObjectAndANullPointer)
{
    const Refusal &refusal = GetParam();
    Held<IClassFactory> factory;
    GetFactory(factory);
    behaviour.failAllocation = refusal.failAllocation;
    behaviour.finalConstruct = refusal.finalConstruct;
    int outerObject = 0;
    auto *outer = reinterpret_cast<IUnknown *>(&outerObject); // never called: only its address is given
    void *object = &object;
    EXPECT_EQ(
        factory->CreateInstance(refusal.outer ? outer : nullptr, *refusal.iid, refusal.nullOut ? nullptr : &object),
        refusal.expected);
    if (!refusal.nullOut) {
        EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(behaviour.alive, 0);
    EXPECT_EQ(_AtlModule.GetLockCount(), 1) << "only the factory held";
}

INSTANTIATE_TEST_SUITE_P(
    AtlObjects, CreateInstanceRefuses,
    ::testing::Values(
        Refusal{"NullOutPointer", false, true, &IID_ICounter, false, S_OK, E_POINTER},
        Refusal{"OuterObject", true, false, &IID_ICounter, false, S_OK, CLASS_E_NOAGGREGATION},
        Refusal{"OuterObjectAskingForIUnknown", true, false, &IID_IUnknown, false, S_OK, CLASS_E_NOAGGREGATION},
        Refusal{"UnknownInterface", false, false, &IID_IClassFactory, false, S_OK, E_NOINTERFACE},
        Refusal{"NoMemory", false, false, &IID_ICounter, true, S_OK, E_OUTOFMEMORY},
        Refusal{"FinalConstructFails", false, false, &IID_ICounter, false, E_ACCESSDENIED, E_ACCESSDENIED}),
    [](const auto &param) { return std::string(param.param.name); });

TEST_F(AtlObjects, QueryInterfaceFollowsTheInterfaceMap)
{
    Held<IClassFactory> factory;
    GetFactory(factory);
    Held<ICounter> counter;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICounter, counter.Out()), S_OK);

    Held<IUnknown> unknown;
    Held<IUnknown> byClassId;
    Held<INamed> named;
    ASSERT_EQ(counter->QueryInterface(IID_IUnknown, unknown.Out()), S_OK);
    ASSERT_EQ(counter->QueryInterface(CLSID_Counter, byClassId.Out()), S_OK);
    ASSERT_EQ(counter->QueryInterface(IID_INamed, named.Out()), S_OK);
    EXPECT_EQ(unknown.pointer, static_cast<IUnknown *>(counter.pointer)) << "IUnknown is the first entry's";
    EXPECT_EQ(byClassId.pointer, unknown.pointer) << "the class id answered by the same interface";
    EXPECT_NE(static_cast<void *>(named.pointer), static_cast<void *>(counter.pointer)) << "another vtable";
    EXPECT_STREQ(named->Name(), "counter");

    void *object = &object;
    EXPECT_EQ(counter->QueryInterface(IID_IClassFactory, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(counter->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    EXPECT_EQ(counter->AddRef(), 5u) << "four references taken, counted plainly";
    EXPECT_EQ(counter->Release(), 4u);
}

TEST_F(AtlObjects, RegistrationRunsEachClassOfTheTable)
{
    EXPECT_EQ(_AtlModule.DllRegisterServer(FALSE), S_OK);
    EXPECT_EQ(behaviour.registrations, 2);
    EXPECT_EQ(_AtlModule.RegisterServer(FALSE, &CLSID_Counter), S_OK);
    EXPECT_EQ(behaviour.registrations, 3) << "only the class asked for";
    EXPECT_EQ(_AtlModule.DllRegisterServer(TRUE), TYPE_E_CANTLOADLIBRARY) << "modules here carry no type library";

    behaviour.otherRegistrationFails = true;
    behaviour.registrations = 0;
    EXPECT_EQ(_AtlModule.DllRegisterServer(FALSE), SELFREG_E_CLASS);
    EXPECT_GE(behaviour.registrations, 1);
    EXPECT_EQ(_AtlModule.DllUnregisterServer(FALSE), SELFREG_E_CLASS) << "the first failure";
    EXPECT_EQ(behaviour.unregistrations, 2) << "unregistration goes on past a failure";
}

// What a registrar is handed, recorded.
class RecordingRegistrar : public ATL::IRegistrarBase {
public:
    HRESULT STDMETHODCALLTYPE AddReplacement(LPCOLESTR lpszKey, LPCOLESTR lpszItem) override
    {
        added.emplace_back(lpszKey, lpszItem);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ClearReplacements() override
    {
        added.clear();
        return S_OK;
    }

    std::vector<std::pair<std::u16string, std::u16string>> added;
};

TEST_F(AtlObjects, TheCommonReplacementIsAnEmptyApplicationId)
{
    RecordingRegistrar registrar;
    ASSERT_EQ(_AtlModule.AddCommonRGSReplacements(&registrar), S_OK);
    ASSERT_EQ(registrar.added.size(), 1u);
    EXPECT_TRUE(registrar.added[0].first == u"APPID");
    EXPECT_TRUE(registrar.added[0].second.empty());
}

} // namespace
