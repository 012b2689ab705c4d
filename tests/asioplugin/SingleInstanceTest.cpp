// One plug-in in use per logon session, between real host processes; and whatever thread took
// the lock, unloading the plug-in never ends the host.
#include "support/PluginTest.h"

#include <CrossProcessLock.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace asioplugin::test {

namespace {

using devhost::test::ClientProcess;

constexpr char kMachine[] = "[[device]]\npreset = \"full\"\nserial = \"VX1\"\n";

class HostProcesses : public PluginTestOn<kMachine> {
protected:
    // A host process of its own, its standard error in a file of the test's.
    struct HostProcess {
        explicit HostProcess(const std::string &errorsFile)
            : errors(errorsFile), process({VEXLO_ASIO_TEST_CLIENT, "host", VEXLO_ASIO_PLUGIN, errorsFile})
        {
        }
        ~HostProcess() { std::remove(errors.c_str()); }

        std::string Ask(const std::string &command)
        {
            process.Send(command);
            return process.ReadLine().value_or("(no answer)");
        }
        std::string Errors() const
        {
            std::ifstream file(errors);
            std::stringstream text;
            text << file.rdbuf();
            return text.str();
        }

        std::string errors;
        ClientProcess process;
    };

    std::string ErrorsFile(const char *name) const
    {
        return machine->Host().Paths().root.string() + "/" + name + ".stderr";
    }

    // Whether this process could take the lock now; let go again at once.
    static bool LockIsFree() { return TryAcquire(kPluginLockName) != nullptr; }
};

TEST_F(HostProcesses, ASecondHostIsToldAndMayTryAgainOnceTheFirstHasUnloaded)
{
    HostProcess first(ErrorsFile("first"));
    HostProcess second(ErrorsFile("second"));
    ASSERT_EQ(first.Ask("init"), "init 1");
    const std::string refused =
        "init 0 The Vexlo Thunderbolt ASIO plugin is already running. Only one instance at a time is supported.";
    EXPECT_EQ(second.Ask("init"), refused);
    EXPECT_EQ(second.Ask("init"), refused) << "a failed init leaves the object to try again";
    EXPECT_NE(second.Errors().find(kAlreadyRunningText), std::string::npos) << second.Errors();
    EXPECT_EQ(first.Errors(), "") << "the first host was shown something";

    EXPECT_EQ(first.Ask("unload"), "unloaded");
    EXPECT_EQ(second.Ask("init"), "init 1");
    EXPECT_EQ(second.process.EndInput(), 0);
}

// The lock belongs to the thread that initialised the plug-in; the plug-in may be unloaded on
// another, or go with the process. The host lives on, and the lock is free as soon as its owner
// is gone.
TEST_F(HostProcesses, UnloadingNeverEndsTheHost)
{
    struct Case {
        const char *what;
        const char *init;
        bool heldOnceInitialised; // not when the owning thread has ended: the system abandoned it
        bool unload;
        bool freeAfterUnload; // else once the owning thread has ended
    };
    const Case cases[] = {
        {"init and unload on one thread", "init", true, true, true},
        {"init on a thread that lives on", "init-on-thread", true, true, false},
        {"init on a thread that has ended", "init-on-ended-thread", false, true, true},
        {"the host exits, the plug-in loaded, its owning thread alive", "init-on-thread", true, false, false},
    };
    for (const Case &c : cases) {
        HostProcess host(ErrorsFile("host"));
        ASSERT_EQ(host.Ask(c.init), "init 1") << c.what;
        if (c.heldOnceInitialised) {
            EXPECT_FALSE(LockIsFree()) << c.what;
        } else {
            EXPECT_TRUE(devhost::test::WaitUntil(LockIsFree, std::chrono::seconds(5))) << c.what;
        }
        if (c.unload) {
            EXPECT_EQ(host.Ask("unload"), "unloaded") << c.what << ": the host ended at unload: " << host.Errors();
            EXPECT_EQ(LockIsFree(), c.freeAfterUnload) << c.what;
            if (!c.freeAfterUnload) {
                EXPECT_EQ(host.Ask("end-thread"), "thread-ended") << c.what;
                EXPECT_TRUE(devhost::test::WaitUntil(LockIsFree, std::chrono::seconds(5))) << c.what;
            }
        }
        EXPECT_EQ(host.process.EndInput(), 0) << c.what << ": " << host.Errors();
        EXPECT_TRUE(devhost::test::WaitUntil(LockIsFree, std::chrono::seconds(5))) << c.what << ": left held";
        EXPECT_EQ(host.Errors().find("fail-fast"), std::string::npos) << c.what << ": " << host.Errors();
    }
}

// The control panel is started from the plug-in's own folder, whichever that is.
TEST_F(HostProcesses, TheControlPanelStartsFromThePluginsFolder)
{
    namespace fs = std::filesystem;
    struct Case {
        const char *what;
        bool withPanel;
        const char *answer;
    };
    for (Case c : {Case{"beside the control panel", true, "control-panel 0"},
                   Case{"without the control panel", false, "control-panel -998"}}) {
        const fs::path folder = fs::path(machine->Host().Paths().root) / (c.withPanel ? "with panel" : "without panel");
        fs::create_directories(folder);
        fs::copy_file(VEXLO_ASIO_PLUGIN, folder / "Vexlo ASIO Plugin.dll", fs::copy_options::overwrite_existing);
        if (c.withPanel) {
            fs::copy_file(VEXLO_FAKE_CONTROL_PANEL, folder / "Vexlo ASIO Control Panel.exe",
                          fs::copy_options::overwrite_existing);
        }
        const std::string errors = (folder / "host.stderr").string();
        ClientProcess host({VEXLO_ASIO_TEST_CLIENT, "host", (folder / "Vexlo ASIO Plugin.dll").string(), errors});
        host.Send("control-panel");
        EXPECT_EQ(host.ReadLine().value_or("(no answer)"), c.answer) << c.what;
        if (c.withPanel) {
            EXPECT_TRUE(devhost::test::WaitUntil([&] { return fs::exists(folder / "started"); }))
                << "the panel did not run";
        }
        EXPECT_EQ(host.EndInput(), 0) << c.what;
    }
}

} // namespace

} // namespace asioplugin::test
