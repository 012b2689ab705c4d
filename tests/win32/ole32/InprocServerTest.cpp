// In-process servers end to end: the tests' module registers itself through its registrar
// script (in this process), and a client in a process of its own creates its class through the
// registry, holds, locks and releases it, and sees the module unloaded once nothing holds it.
// Registrations that lead nowhere fail with the errors a Windows client expects.
#include "ComText.h"
#include "RegistryHost.h"
#include "TestServer.h"

#include <HostProcess.h>

#include <wil/resource.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr char kServerClass[] = "{8A407D09-0B53-474D-A613-E886E231A074}";

// The module loaded into this process for a call of its entry points, by ordinal as the
// module's export list numbers them, and unloaded again (with its per-user switch).
class ServerModule {
public:
    ServerModule() : module_(LoadLibraryW(Wide(VEXLO_TEST_MODULE).c_str()))
    {
        EXPECT_TRUE(module_) << "loading " << VEXLO_TEST_MODULE << ": error " << GetLastError();
    }

    HRESULT Install(BOOL install, LPCWSTR commandLine)
    {
        return Entry<HRESULT(STDAPICALLTYPE *)(BOOL, LPCWSTR)>(3)(install, commandLine);
    }
    HRESULT Register() { return Entry<HRESULT(STDAPICALLTYPE *)()>(4)(); }
    HRESULT Unregister() { return Entry<HRESULT(STDAPICALLTYPE *)()>(5)(); }

private:
    template <typename Function>
    Function Entry(WORD ordinal)
    {
        auto *entry = reinterpret_cast<void *>(
            GetProcAddress(module_.get(), reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal))));
        EXPECT_NE(entry, nullptr) << "ordinal " << ordinal;
        return reinterpret_cast<Function>(entry);
    }

    wil::UniqueHandle<HMODULE, FreeLibrary> module_;
};

// Sets the default value of HKCR\CLSID\{...}\InprocServer32 of `clsid` in `root`'s classes.
void RegisterServerPath(HKEY root, const std::string &clsid, const std::string &path)
{
    const std::u16string key = std::u16string(root == HKEY_CLASSES_ROOT ? u"" : u"Software\\Classes\\") + u"CLSID\\" +
                               Wide(clsid) + u"\\InprocServer32";
    const std::u16string data = Wide(path);
    ASSERT_EQ(RegSetKeyValueW(root, key.c_str(), nullptr, REG_SZ, data.c_str(),
                              static_cast<DWORD>((data.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
}

class InprocServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        HRESULT registered = ServerModule().Register();
        ASSERT_EQ(registered, S_OK) << HresultText(registered);
        client = std::make_unique<devhost::test::ClientProcess>(
            std::vector<std::string>{VEXLO_OLE32_TEST_CLIENT, win32::test::MachineRootPath()});
        ASSERT_EQ(Ask("init sta"), HresultText(S_OK));
    }

    void TearDown() override
    {
        client.reset();
        EXPECT_EQ(ServerModule().Unregister(), S_OK);
        for (const std::string &clsid : madeUp) {
            RegDeleteTreeW(HKEY_CLASSES_ROOT, (u"CLSID\\" + Wide(clsid)).c_str());
        }
    }

    // The client's answer to one command.
    std::string Ask(const std::string &command)
    {
        EXPECT_TRUE(client->Send(command)) << command;
        return client->ReadLine().value_or("(no answer to " + command + ")");
    }

    // A class of the test's own whose server is `path`.
    std::string MadeUpClass(const std::string &path)
    {
        const std::string clsid = "{8A407D09-0B53-474D-A613-00000000000" + std::to_string(madeUp.size()) + "}";
        RegisterServerPath(HKEY_CLASSES_ROOT, clsid, path);
        madeUp.push_back(clsid);
        return clsid;
    }

    std::unique_ptr<devhost::test::ClientProcess> client;
    std::vector<std::string> madeUp;
};

TEST_F(InprocServer, TheRegisteredClassIsCreatedInTheClientsProcessAndUnloadsWhenNothingHoldsIt)
{
    const std::string loaded = std::string("loaded ") + "Vexlo Test Module.dll";
    ASSERT_EQ(Ask(loaded), "gone");
    EXPECT_EQ(Ask(std::string("create ") + kServerClass), HresultText(S_OK) + " " + std::to_string(client->Pid()) +
                                                              " " +
                                                              std::filesystem::absolute(VEXLO_TEST_MODULE).string())
        << "made in the client, from the module the registry names";
    EXPECT_EQ(Ask("next"), "1");
    EXPECT_EQ(Ask("next"), "2");
    EXPECT_EQ(Ask("free"), "done");
    EXPECT_EQ(Ask(loaded), "loaded") << "an object is alive";

    EXPECT_EQ(Ask(std::string("factory ") + kServerClass), HresultText(S_OK));
    EXPECT_EQ(Ask("lock"), HresultText(S_OK));
    EXPECT_EQ(Ask("drop-factory"), "done");
    EXPECT_EQ(Ask("release"), "0");
    EXPECT_EQ(Ask("free"), "done");
    EXPECT_EQ(Ask(loaded), "loaded") << "the server is locked";

    EXPECT_EQ(Ask(std::string("factory ") + kServerClass), HresultText(S_OK));
    EXPECT_EQ(Ask("unlock"), HresultText(S_OK));
    EXPECT_EQ(Ask("free"), "done");
    EXPECT_EQ(Ask(loaded), "loaded") << "a class factory is held";
    EXPECT_EQ(Ask("drop-factory"), "done");
    EXPECT_EQ(Ask("free"), "done");
    EXPECT_EQ(Ask(loaded), "gone");

    EXPECT_EQ(Ask(std::string("create ") + kServerClass).substr(0, 10), HresultText(S_OK)) << "loaded again";
    EXPECT_EQ(Ask("next"), "1") << "a new object of a fresh module";
    EXPECT_EQ(Ask("release"), "0");
    EXPECT_EQ(Ask("uninit"), "done");
    EXPECT_EQ(Ask(loaded), "gone") << "the last apartment's end frees the servers";
}

TEST_F(InprocServer, TheUsersClassesComeBeforeTheMachines)
{
    RegisterServerPath(HKEY_LOCAL_MACHINE, kServerClass, "/nonexistent/Vexlo Test Module.dll");
    EXPECT_EQ(Ask(std::string("create ") + kServerClass), HresultText(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)));

    EXPECT_EQ(ServerModule().Install(TRUE, u"User"), S_OK);
    EXPECT_EQ(Ask(std::string("create ") + kServerClass).substr(0, 10), HresultText(S_OK));
    EXPECT_EQ(Ask("release"), "0");

    EXPECT_EQ(ServerModule().Install(FALSE, u"user"), S_OK);
    EXPECT_EQ(Ask(std::string("create ") + kServerClass), HresultText(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)))
        << "the machine's registration again";
}

TEST_F(InprocServer, RegistrationsThatLeadNowhereGiveTheErrorsOfWindows)
{
    const std::filesystem::path broken =
        std::filesystem::temp_directory_path() / ("Broken Server " + std::to_string(::getpid()) + ".dll");
    std::ofstream(broken) << "not a module\n";

    struct Case {
        std::string clsid;
        HRESULT expected;
        const char *why;
    };
    const Case cases[] = {
        {"{8A407D09-0B53-474D-A613-0000000000FF}", REGDB_E_CLASSNOTREG, "a class nobody registered"},
        {MadeUpClass("/nonexistent/Missing Server.dll"), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), "a missing module"},
        {MadeUpClass(broken.string()), HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT), "a file that is no module"},
        {MadeUpClass(VEXLO_LOADER_TEST_MODULE), CO_E_ERRORINDLL, "a module that is no COM server"},
        {MadeUpClass(VEXLO_TEST_MODULE), CLASS_E_CLASSNOTAVAILABLE, "a server without that class"},
    };
    for (const Case &each : cases) {
        EXPECT_EQ(Ask("create " + each.clsid), HresultText(each.expected)) << each.why;
    }
    std::filesystem::remove(broken);
}

} // namespace
