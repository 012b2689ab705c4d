// Machine descriptions and interface names, without a host.
#include <InterfacePath.h>
#include <MachineDescription.h>

#include <gtest/gtest.h>

namespace devhost {
namespace {

TEST(MachineDescription, DefaultIsOneFullDevice)
{
    MachineDescription machine = ParseMachineDescription(kDefaultMachineDescription, "default");
    ASSERT_EQ(machine.error, "");
    ASSERT_EQ(machine.devices.size(), 1u);
    EXPECT_EQ(machine.devices[0].hardware.informationText,
              hardware::DefaultDeviceDescription("VX000001").informationText);
}

TEST(MachineDescription, OverridesThePresetKeyByKey)
{
    MachineDescription machine = ParseMachineDescription(
        "[[device]]\npreset = \"compact\"\nserial = \"VX9\"\npcie_load = 40\nmanual_clock = true\n"
        "channels = [ { rate = 96000, count = 8 }, { rate = \"DSD64\", count = 2 } ]\n"
        "refused_requests = [ 0x22E032, 0x22E036 ]\n",
        "m.toml");
    ASSERT_EQ(machine.error, "");
    ASSERT_EQ(machine.devices.size(), 1u);
    const hardware::DeviceDescription &device = machine.devices[0].hardware;
    EXPECT_NE(device.informationText.find("SN:VX9\r"), std::string::npos);
    EXPECT_NE(device.informationText.find("MOD:VX-64\r"), std::string::npos);
    EXPECT_NE(device.informationText.find("96:8\rDSD64:2\r"), std::string::npos);
    EXPECT_EQ(device.informationText.find("48:"), std::string::npos);
    EXPECT_EQ(device.pcieLoad, 40u);
    EXPECT_TRUE(device.manualClock);
    EXPECT_EQ(machine.devices[0].refusedRequests, (std::vector<uint32_t>{0x22E032, 0x22E036}));
}

TEST(MachineDescription, NamesTheLineOfEachError)
{
    struct Case {
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        {"[[device]]\nserial = \"VX1\"\ncolour = \"red\"\n", "m.toml:3:10: unknown key \"colour\""},
        {"[[device]]\npreset = \"huge\"\n", "m.toml:2:10: unknown preset"},
        {"[[device]]\npcie_load = -1\n", "m.toml:2:13: pcie_load must be"},
        {"[[device]]\nserial = 5\n", "m.toml:2:10: serial must be a string"},
        {"[[device]]\nchannels = [ { rate = 1, count = 2 } ]\n", "m.toml:2:23: rate must be"},
        {"[[device]]\nchannels = [ { rate = 48000, count = 999 } ]\n", "m.toml:2:38: count must be at most 256"},
        {"[[device]]\nserial = \"VX1\n", "m.toml:2:"},
        {"[[device]]\nrefused_requests = 5\n", "m.toml:2:20: refused_requests must be an array"},
        {"device = 3\n", "m.toml:1:10: device must be written as [[device]] tables"},
    };
    for (const Case &bad : cases) {
        MachineDescription machine = ParseMachineDescription(bad.text, "m.toml");
        EXPECT_EQ(machine.error.rfind(bad.error, 0), 0u) << machine.error;
        EXPECT_TRUE(machine.devices.empty());
    }
}

TEST(InterfacePath, HasTheSystemsShapeAndComparesWithoutCase)
{
    GUID audio = {0x18249C9D, 0xF45E, 0x48BA, {0xA9, 0x7A, 0xA8, 0x57, 0x07, 0x91, 0x3F, 0xF8}};
    std::u16string path = InterfacePath(0x1E5A, 0x0256, InstanceSuffix("VX000001", 1), audio, u"7");
    EXPECT_EQ(Narrow(path), "\\\\?\\PCI#VEN_1E5A&DEV_0256#" + InstanceSuffix("VX000001", 1) +
                                "#{18249c9d-f45e-48ba-a97a-a85707913ff8}\\7");
    EXPECT_NE(InstanceSuffix("VX000001", 1), InstanceSuffix("VX000001", 2));
    std::u16string lower = path;
    for (char16_t &unit : lower) {
        unit = static_cast<char16_t>(unit < 0x80 ? std::tolower(unit) : unit);
    }
    EXPECT_TRUE(SamePath(path, lower));
}

} // namespace
} // namespace devhost
