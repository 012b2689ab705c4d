// Finding and identifying devices on a machine with several interfaces.
#include "HostMachine.h"

#include <VexloPublic.h>
#include <devhost/Client.h>

#include <algorithm>

namespace {

using devicelib::test::HostMachine;

// Plugged in this order, so the system enumerates B2 before A1 and a1 before A1.
constexpr char kMachine[] = R"(
[[device]]
preset = "compact"
serial = "B2"

[[device]]
preset = "compact"
serial = "a1"
name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"

[[device]]
preset = "compact"
serial = "A1"
name = ""

[[device]]
preset = "compact"
serial = "C3"
refused_requests = [ 0x22E032 ]
)";

class Discovery : public testing::Test {
protected:
    static void SetUpTestSuite() { machine_ = new HostMachine(kMachine); }
    static void TearDownTestSuite()
    {
        delete machine_;
        machine_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(machine_->Started()) << machine_->StartError(); }

    static HostMachine *machine_;
};

HostMachine *Discovery::machine_ = nullptr;

TEST_F(Discovery, ListsTheDevicesThatAnswerSortedBySerial)
{
    std::vector<ThunderboltWatcher::Device> devices = EnumerateDevices();
    std::vector<std::u16string> serials;
    for (const ThunderboltWatcher::Device &device : devices) {
        serials.push_back(device.serial);
        EXPECT_TRUE(device.reserved.empty());
        EXPECT_EQ(device.type, u"Thunderbolt PCIe");
        EXPECT_EQ(device.model, u"VX-64");
    }
    // Upper case sorts before lower case; C3 does not answer its information request.
    EXPECT_EQ(serials, (std::vector<std::u16string>{u"A1", u"B2", u"a1"}));
}

TEST_F(Discovery, PathsAreTheSystemsInLowerCase)
{
    devhost::Client client = machine_->Host().Connect();
    std::optional<std::vector<std::u16string>> reported =
        client.EnumerateInterfaces(GUID_DEVINTERFACE_THUNDERBOLT_AUDIO);
    ASSERT_TRUE(reported);
    ASSERT_EQ(reported->size(), 4u);
    std::vector<std::u16string> paths = EnumerateDevicePaths();
    ASSERT_EQ(paths.size(), 4u);
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_NE((*reported)[i], paths[i]) << "the system reports upper-case letters";
        EXPECT_EQ(LowerCasePath((*reported)[i]), paths[i]);
    }
}

TEST_F(Discovery, NameFieldsAreTakenUpToTheirFirstZeroByte)
{
    std::vector<ThunderboltWatcher::Device> devices = EnumerateDevices();
    auto bySerial = [&](std::u16string_view serial) {
        return *std::find_if(devices.begin(), devices.end(), [&](const auto &d) { return d.serial == serial; });
    };
    EXPECT_EQ(bySerial(u"a1").name, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345") << "32 bytes without a NUL, none of type";
    EXPECT_EQ(bySerial(u"A1").name, u"");
    EXPECT_EQ(bySerial(u"B2").name, u"Vexlo TB Interface");
}

TEST_F(Discovery, QueryDeviceInfoKeepsNoHandleOpen)
{
    const std::u16string path = HostMachine::PathOf(u"B2");
    ASSERT_FALSE(path.empty());
    std::optional<ThunderboltWatcher::Device> device = QueryDeviceInfo(path);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->serial, u"B2");
    EXPECT_EQ(device->path, path);
    nlohmann::json listed = machine_->Host().Admin({"devices"});
    for (const auto &entry : listed["devices"]) {
        EXPECT_EQ(entry["handles"], 0) << entry.dump();
    }
}

TEST_F(Discovery, DevicesThatCannotBeAskedGiveNoRecord)
{
    std::vector<std::u16string> paths = EnumerateDevicePaths();
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_FALSE(QueryDeviceInfo(paths[3])) << "C3 refuses the information request";
    EXPECT_TRUE(OpenDeviceHandle(paths[3])) << "but it opens";
    EXPECT_FALSE(QueryDeviceInfo(u"\\\\?\\pci#ven_1e5a&dev_0256#nothing#{18249c9d-f45e-48ba-a97a-a85707913ff8}\\1"));
}

TEST(DiscoveryWithoutHost, FindsNothing)
{
    devhost::test::TemporaryRoot empty;
    ::setenv("VEXLO_MACHINE_ROOT", empty.Path().c_str(), 1);
    EXPECT_TRUE(EnumerateDevicePaths().empty());
    EXPECT_TRUE(EnumerateDevices().empty());
    ::unsetenv("VEXLO_MACHINE_ROOT");
}

} // namespace
