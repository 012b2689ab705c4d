// The plug-in as a COM server: its registration written and removed from a separate process
// (the registration tool, as an installer runs it) against a real device host's registry, its
// creation through COM as every host does it, its class factory and its unload rule.
#include "support/DriverObject.h"
#include "support/PluginTest.h"

#include <wil/resource.h>

#include <objbase.h>

#include <string>

namespace {

using asioplugin::test::PluginModule;
using devhost::test::ClientProcess;

const std::string kPlugin = VEXLO_ASIO_PLUGIN;
constexpr char16_t kClassKey[] = u"CLSID\\{7B54EB27-CF67-4B94-8115-D2A1AC89CCA2}";
constexpr char16_t kServerKey[] = u"CLSID\\{7B54EB27-CF67-4B94-8115-D2A1AC89CCA2}\\InprocServer32";
constexpr char16_t kUserClassKey[] = u"Software\\Classes\\CLSID\\{7B54EB27-CF67-4B94-8115-D2A1AC89CCA2}";
constexpr char16_t kMachineClassKey[] = u"Software\\Classes\\CLSID\\{7B54EB27-CF67-4B94-8115-D2A1AC89CCA2}";
constexpr char16_t kDriverKey[] = u"Software\\ASIO\\Vexlo Thunderbolt ASIO";

int Regsvr(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), VEXLO_REGSVR);
    ClientProcess tool(arguments);
    return tool.EndInput().value_or(-1);
}

bool KeyExists(HKEY root, const char16_t *path)
{
    wil::UniqueKey key;
    return RegOpenKeyExW(root, path, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// A string value, or nothing when it is not there (or not a string).
std::optional<std::u16string> StringValue(HKEY root, const char16_t *path, const char16_t *name)
{
    wil::UniqueKey key;
    char16_t text[512] = {};
    DWORD size = sizeof text - sizeof(char16_t);
    DWORD type = 0;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, key.put()) != ERROR_SUCCESS ||
        RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    return std::u16string(text);
}

void CreateKey(HKEY root, const char16_t *path)
{
    wil::UniqueKey key;
    ASSERT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr), ERROR_SUCCESS);
}

// An object that would aggregate the driver object, were that allowed.
struct OuterObject final : IUnknown {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **object) override
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

class ComServer : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine_.Started()) << machine_.StartError(); }
    void TearDown() override
    {
        Regsvr({"-u", "-s", kPlugin});
        Regsvr({"-u", "-s", "-i:user", "-n", kPlugin});
    }

    devicelib::test::HostMachine machine_{"[[device]]\npreset = \"full\"\n"};
};

TEST_F(ComServer, RegistersTheClassAndTheAsioDriver)
{
    ASSERT_EQ(Regsvr({"-s", kPlugin}), 0);
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, kServerKey, u""), std::u16string(kPlugin.begin(), kPlugin.end()));
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, kServerKey, u"ThreadingModel"), u"Apartment");
    EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, kClassKey, u""), std::nullopt) << "the class key has no value";
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kMachineClassKey)) << "per machine";
    EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, kDriverKey, u"CLSID"), u"{7B54EB27-CF67-4B94-8115-D2A1AC89CCA2}");
    EXPECT_EQ(StringValue(HKEY_LOCAL_MACHINE, kDriverKey, u"Description"), u"Vexlo Thunderbolt ASIO");

    ASSERT_EQ(Regsvr({"-u", "-s", kPlugin}), 0);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kDriverKey));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\ASIO"));
}

TEST_F(ComServer, RegisteringTwiceLeavesOneSetAndUnregisteringSparesWhatOthersAdded)
{
    ASSERT_EQ(Regsvr({"-s", kPlugin}), 0);
    CreateKey(HKEY_CLASSES_ROOT, u"CLSID\\{7B54EB27-CF67-4B94-8115-D2A1AC89CCA2}\\Stale");
    CreateKey(HKEY_LOCAL_MACHINE, u"Software\\ASIO\\Vexlo Thunderbolt ASIO\\Stale");
    ASSERT_EQ(Regsvr({"-s", kPlugin}), 0);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{7B54EB27-CF67-4B94-8115-D2A1AC89CCA2}\\Stale"))
        << "the class key is written anew";
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, u"Software\\ASIO\\Vexlo Thunderbolt ASIO\\Stale"))
        << "the driver key is written anew";

    // Another program's subkey under the class key keeps that key, and only that key.
    CreateKey(HKEY_CLASSES_ROOT, u"CLSID\\{7B54EB27-CF67-4B94-8115-D2A1AC89CCA2}\\Implemented Categories");
    ASSERT_EQ(Regsvr({"-u", "-s", kPlugin}), 0);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kServerKey));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kDriverKey));
    RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey);
}

TEST_F(ComServer, DllInstallWithUserRegistersTheClassForTheUserOnly)
{
    struct Case {
        const char *commandLine;
        bool perUser;
    };
    // Per machine first: the user's CLSID key, which per-user registration leaves, decides where
    // later keys under it go.
    for (const Case c : {Case{"userx", false}, Case{"user", true}, Case{"UsEr", true}}) {
        ASSERT_EQ(Regsvr({"-s", std::string("-i:") + c.commandLine, "-n", kPlugin}), 0) << c.commandLine;
        EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, kUserClassKey), c.perUser) << c.commandLine;
        EXPECT_EQ(KeyExists(HKEY_LOCAL_MACHINE, kMachineClassKey), !c.perUser) << c.commandLine;
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kServerKey)) << c.commandLine << ": COM finds it either way";
        EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kDriverKey))
            << c.commandLine << ": the driver entry is the machine's";
        ASSERT_EQ(Regsvr({"-u", "-s", std::string("-i:") + c.commandLine, "-n", kPlugin}), 0) << c.commandLine;
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kUserClassKey)) << c.commandLine;
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kMachineClassKey)) << c.commandLine;
    }
}

TEST_F(ComServer, CoCreateInstanceGivesADriverObjectThatStarts)
{
    ASSERT_EQ(Regsvr({"-s", kPlugin}), 0);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    void *object = nullptr;
    // As hosts ask for it: the driver interface under the class id.
    ASSERT_EQ(CoCreateInstance(kAsioPluginClass, nullptr, CLSCTX_INPROC_SERVER, kAsioPluginClass, &object), S_OK);
    auto *driver = static_cast<IASIO *>(object);
    char error[128] = {};
    EXPECT_EQ(driver->init(nullptr), ASIOTrue) << (driver->getErrorMessage(error), error);
    char name[32] = {};
    driver->getDriverName(name);
    EXPECT_STREQ(name, "Vexlo Thunderbolt ASIO");

    void *unknown = nullptr;
    ASSERT_EQ(driver->QueryInterface(IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(unknown, object) << "IUnknown and the class id give the same pointer";
    static_cast<IUnknown *>(unknown)->Release();
    void *other = &other;
    EXPECT_EQ(driver->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(driver->QueryInterface(kAsioPluginClass, nullptr), E_POINTER);
    driver->Release();
    CoUninitialize();
}

TEST_F(ComServer, TheFactoryRefusesAggregationAndTheModuleStaysWhileAnythingHoldsIt)
{
    PluginModule plugin;
    ASSERT_NE(plugin.Handle(), nullptr);
    using GetClassObject = HRESULT(STDAPICALLTYPE *)(REFCLSID, REFIID, LPVOID *);
    using CanUnloadNow = HRESULT(STDAPICALLTYPE *)();
    auto getClassObject = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void *>(GetProcAddress(plugin.Handle(), reinterpret_cast<LPCSTR>(2))));
    auto canUnloadNow = reinterpret_cast<CanUnloadNow>(
        reinterpret_cast<void *>(GetProcAddress(plugin.Handle(), reinterpret_cast<LPCSTR>(1))));
    ASSERT_NE(getClassObject, nullptr) << "DllGetClassObject is ordinal 2";
    ASSERT_NE(canUnloadNow, nullptr) << "DllCanUnloadNow is ordinal 1";

    EXPECT_EQ(getClassObject(IID_IUnknown, IID_IClassFactory, nullptr), E_POINTER);
    void *none = &none;
    EXPECT_EQ(getClassObject(IID_IClassFactory, IID_IClassFactory, &none), CLASS_E_CLASSNOTAVAILABLE);

    IClassFactory *factory = nullptr;
    ASSERT_EQ(getClassObject(kAsioPluginClass, IID_IClassFactory, reinterpret_cast<void **>(&factory)), S_OK);
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "a reference on the cached factory beside its own";
    OuterObject outer;
    void *object = &object;
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE)
        << "an interface it does not have: the new object goes again";
    EXPECT_EQ(factory->CreateInstance(nullptr, kAsioPluginClass, nullptr), E_POINTER);

    ASSERT_EQ(factory->CreateInstance(nullptr, kAsioPluginClass, &object), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "an object and a server lock";
    static_cast<IUnknown *>(object)->Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "a server lock";
    EXPECT_EQ(factory->LockServer(FALSE), S_OK) << "the cached factory lives as long as the module";
    EXPECT_EQ(canUnloadNow(), S_OK);
}

} // namespace
