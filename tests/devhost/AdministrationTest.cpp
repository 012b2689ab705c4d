// The device host's command line as people type it, and what it refuses: serials that could be
// none, two devices of one serial, descriptions that are no UTF-8, more devices than the bus has
// slots, a root the user may not write.
#include "HostProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace devhost::test {
namespace {

using nlohmann::json;

class Administration : public ::testing::Test {
protected:
    void SetUp() override
    {
        host = std::make_unique<HostProcess>(root);
        ASSERT_TRUE(host->Started()) << host->StartResult().err;
    }

    std::filesystem::path File(const std::string &name, const std::string &text) const
    {
        std::filesystem::path file = std::filesystem::path(root.Path()) / name;
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

    std::vector<std::string> Serials()
    {
        std::vector<std::string> serials;
        const json reply = host->Admin({"devices"});
        for (const json &device : reply["devices"]) {
            // The friendly name ends with the serial in parentheses.
            const std::string name = device["friendlyName"];
            serials.push_back(name.substr(name.rfind('(') + 1, name.size() - name.rfind('(') - 2));
        }
        return serials;
    }

    TemporaryRoot root;
    std::unique_ptr<HostProcess> host;
};

TEST_F(Administration, RefusesASerialThatCouldBeNoneOnBothPaths)
{
    const struct {
        const char *name;
        std::string serial; // as the plug command gets it
        std::string toml;   // as a description writes it
    } cases[] = {
        {"a NUL", std::string("VX\0X", 4), R"(VX\u0000X)"},
        {"a carriage return", "VX\rX", R"(VX\rX)"},
        {"a line feed", "VX\nX", R"(VX\nX)"},
        {"a space", "VX X", "VX X"},
        {"a backslash, which would nest registry keys", "VX\\X", R"(VX\\X)"},
        {"a letter outside ASCII", "VX\xC3\xA9", "VX\xC3\xA9"},
        {"33 characters", std::string(33, 'S'), std::string(33, 'S')},
        {"300 characters", std::string(300, 'S'), std::string(300, 'S')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        json plugged = host->Call({{"command", "plug"}, {"preset", "compact"}, {"serial", c.serial}});
        EXPECT_FALSE(plugged["ok"]);
        EXPECT_NE(plugged.value("error", "").find("is no serial: a serial is 1 to 32 printable ASCII characters"),
                  std::string::npos)
            << plugged;
        ProgramResult described =
            host->Cli({"plug", "--description", File("serial.toml", "serial = \"" + c.toml + "\"\n").string()});
        EXPECT_NE(described.exitCode, 0);
        EXPECT_NE(described.err.find("serial.toml:1:"), std::string::npos) << described.err;
        EXPECT_NE(described.err.find("is no serial"), std::string::npos) << described.err;
    }
    EXPECT_EQ(Serials(), std::vector<std::string>{"VX000001"}) << "nothing was plugged in";
    ProgramResult typed = host->Cli({"plug", "--serial", std::string(300, 'S')});
    EXPECT_NE(typed.exitCode, 0);
    EXPECT_NE(typed.err.find("(300 characters) is no serial"), std::string::npos) << typed.err;
    EXPECT_EQ(host->Cli({"plug", "--serial", std::string(32, 'S')}).exitCode, 0) << "32 characters fit";
}

TEST_F(Administration, GivesEachDeviceASerialOfItsOwn)
{
    EXPECT_EQ(host->Cli({"plug"}).exitCode, 0);
    EXPECT_EQ(host->Cli({"plug", "--preset", "compact"}).exitCode, 0);
    EXPECT_EQ(Serials(), (std::vector<std::string>{"VX000001", "VX000002", "VX000003"}));

    ProgramResult twin = host->Cli({"plug", "--serial", "VX000002"});
    EXPECT_NE(twin.exitCode, 0);
    EXPECT_NE(twin.err.find("device 2 has the serial VX000002 already"), std::string::npos) << twin.err;
    ProgramResult described =
        host->Cli({"plug", "--description", File("twin.toml", "serial = \"VX000003\"\n").string()});
    EXPECT_NE(described.err.find("device 3 has the serial VX000003 already"), std::string::npos) << described.err;

    // A machine description whose second device takes the first one's default serial.
    TemporaryRoot other;
    std::filesystem::path machine = File("machine.toml", "[[device]]\n\n[[device]]\nserial = \"VX000001\"\n");
    HostProcess refused(other, {"--machine", machine.string()});
    EXPECT_FALSE(refused.Started());
    EXPECT_NE(refused.StartResult().err.find("has the serial VX000001 already"), std::string::npos)
        << refused.StartResult().err;
}

TEST_F(Administration, ADescriptionThatIsNoUtf8IsRefusedWithItsLine)
{
    std::filesystem::path latin1 = File("latin1.toml", "serial = \"VX000042\"\nname = \"Caf\xE9\"\n");
    ProgramResult plugged = host->Cli({"plug", "--description", latin1.string()});
    EXPECT_EQ(plugged.exitCode, 1);
    EXPECT_NE(plugged.err.find(latin1.string() + ":2:"), std::string::npos) << plugged.err;
    EXPECT_NE(plugged.err.find("utf-8"), std::string::npos) << plugged.err;
    EXPECT_EQ(host->Cli({"trace", "start", "--csv", root.Path() + "/caf\xE9.csv"}).exitCode, 1)
        << "a file name that is no UTF-8 is refused, not aborted on";
    EXPECT_TRUE(host->Admin({"status"})["ok"]);
}

TEST_F(Administration, TakesTheProgramsOptionsAfterTheCommandToo)
{
    ProgramResult status = RunProgram({VEXLO_DEVHOST_PROGRAM, "status", "--json", "--root", root.Path()});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    EXPECT_EQ(json::parse(status.out, nullptr, false).value("pid", -1), host->Pid());

    TemporaryRoot other;
    ProgramResult started = RunProgram({VEXLO_DEVHOST_PROGRAM, "start", "--root", other.Path()});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    EXPECT_NE(started.out.find("serving machine root " + other.Path()), std::string::npos) << started.out;
    EXPECT_EQ(RunProgram({VEXLO_DEVHOST_PROGRAM, "stop", "--root", other.Path()}).exitCode, 0);
}

// A real machine takes more than eight interfaces: the host takes one in every slot of its bus
// and names the slot limit when it is met.
TEST_F(Administration, PlugsADeviceIntoEverySlotOfTheBusAndNamesTheLimitAtTheNext)
{
    for (unsigned slot = 2; slot <= 32; ++slot) {
        json plugged = host->Call({{"command", "plug"}, {"preset", "compact"}});
        ASSERT_TRUE(plugged["ok"]) << "slot " << slot << ": " << plugged;
        EXPECT_EQ(plugged["device"], slot);
    }
    json refused = host->Call({{"command", "plug"}, {"preset", "compact"}});
    EXPECT_FALSE(refused["ok"]);
    EXPECT_EQ(refused["error"], "device 33 (serial VX000033) cannot be plugged in: every one of the bus's 32 slots "
                                "holds a device; unplug one first");
    json devices = host->Call({{"command", "devices"}})["devices"];
    ASSERT_EQ(devices.size(), 32u);
    EXPECT_EQ(devices[8]["state"], "started") << "the ninth device";
    EXPECT_EQ(devices[31]["state"], "started");
    json moved = host->Call({{"command", "rebalance"}, {"device", 1}});
    EXPECT_FALSE(moved["ok"]);
    EXPECT_NE(moved.value("error", "").find("no other of the bus's 32 slots is free"), std::string::npos) << moved;
    EXPECT_EQ(host->Call({{"command", "devices"}})["devices"][0]["state"], "started") << "it runs on";
    EXPECT_TRUE(host->Call({{"command", "unplug"}, {"device", 9}})["ok"]);
    EXPECT_TRUE(host->Call({{"command", "plug"}, {"preset", "compact"}})["ok"]) << "a freed slot takes one again";
}

// Run as another user than the owner of the folder above the root, the way a person meets a root they may not write.
TEST(AdministrationOfARoot, StartOnARootTheUserMayNotWriteNamesThePermission)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running the host as another user takes root";
    }
    TemporaryRoot parent;
    ::chmod(parent.Path().c_str(), 0755);
    const std::string root = parent.Path() + "/machine";
    ProgramResult started = RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                        VEXLO_DEVHOST_PROGRAM, "--root", root, "start"});
    EXPECT_EQ(started.exitCode, 1);
    EXPECT_NE(started.err.find("Permission denied"), std::string::npos) << started.err;
    EXPECT_NE(started.err.find(root), std::string::npos) << started.err;
    EXPECT_EQ(started.err.find("No such file"), std::string::npos) << started.err;
}

} // namespace
} // namespace devhost::test
