#include "DriverWorld.h"

#include <VexloPublic.h>
#include <VexloRegisters.h>
#include <kernel/TraceRecorder.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

using registry::Hive;
using registry::Store;

const std::u16string kParameters = u"SYSTEM\\CurrentControlSet\\Services\\VexloThunderboltDriver\\Parameters";

class Settings : public ::testing::Test {
protected:
    explicit Settings(const std::string &serial = "VX000001") : world(hardware::DefaultDeviceDescription(serial)) {}

    void SetUp() override
    {
        ASSERT_EQ(world.Start(), STATUS_SUCCESS);
        file = world.Open();
    }

    SETTINGS_RECORD Get()
    {
        SETTINGS_RECORD record{};
        kernel::IoResult result = world.Ioctl(*file, IOCTL_GET_SETTINGS, nullptr, 0, &record, sizeof(record));
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, sizeof(record));
        return record;
    }

    void Set(SETTINGS_RECORD record)
    {
        kernel::IoResult result = world.Ioctl(*file, IOCTL_SET_SETTINGS, &record, sizeof(record), nullptr, 0);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, 0u);
    }

    void StartStreamingOnTheDevice()
    {
        uint32_t control = world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_CONTROL);
        world.device.PokeRegister(KRM_REGION_CONFIG, KRM_CFG_CONTROL, control | KRM_CFG_CONTROL_STREAM_ENABLE);
    }

    std::optional<uint32_t> Stored(const std::u16string &serial, const std::u16string &name)
    {
        auto key = world.registry->OpenKey(Store::RootKey(Hive::LocalMachine), kParameters + u"\\" + serial);
        if (!key.ok()) {
            return std::nullopt;
        }
        auto value = world.registry->QueryValue(*key, name);
        if (!value.ok() || value->data.size() != 4) {
            return std::nullopt;
        }
        uint32_t number;
        std::memcpy(&number, value->data.data(), 4);
        return number;
    }

    static bool Same(const SETTINGS_RECORD &a, const SETTINGS_RECORD &b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

    DriverWorld world;
    std::unique_ptr<kernel::FileHandle> file;
};

TEST_F(Settings, AppliedWhileStoppedReadBackAndStoredUnderTheSerial)
{
    Set({1, 9, 5, 1});
    SETTINGS_RECORD read = Get();
    EXPECT_TRUE(Same(read, SETTINGS_RECORD{1, 9, 5, 1}));
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_BUFFER_SIZE) & 0xF, 9u);
    EXPECT_EQ(Stored(u"VX000001", u"SampleRate"), 1u);
    EXPECT_EQ(Stored(u"VX000001", u"ChannelCountExponent"), 5u);
}

TEST_F(Settings, RefusedChangesLeaveTheDeviceAndTheRegistryAsTheyWere)
{
    Set({1, 9, 5, 1});
    const struct {
        const char *name;
        SETTINGS_RECORD record;
    } refused[] = {
        {"buffer code 2", {3, 2, 5, 1}}, {"buffer code 11", {3, 11, 5, 1}}, {"channel code 9", {3, 9, 9, 1}},
        {"rate code 9", {9, 9, 5, 1}},   {"rate code 12", {12, 9, 5, 1}},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        Set(c.record);
        EXPECT_TRUE(Same(Get(), SETTINGS_RECORD{1, 9, 5, 1}));
        EXPECT_EQ(Stored(u"VX000001", u"SampleRate"), 1u);
    }
    Set({0, 3, 8, 0});
    EXPECT_TRUE(Same(Get(), SETTINGS_RECORD{0, 3, 8, 0})) << "channel code 8 passes";
}

TEST_F(Settings, ABlockedDeviceRefusesEverySetting)
{
    world.device.PokeRegister(KRM_REGION_CONFIG, KRM_CFG_WORD5, 1);
    SETTINGS_RECORD before = Get();
    Set({3, 5, 2, 0});
    EXPECT_TRUE(Same(Get(), before));
}

TEST_F(Settings, WhileStreamingOnlyTheRateChanges)
{
    Set({1, 6, 5, 1});
    StartStreamingOnTheDevice();

    Set({3, 6, 5, 1});
    EXPECT_TRUE(Same(Get(), SETTINGS_RECORD{3, 6, 5, 1})) << "a new rate is applied";
    EXPECT_EQ(Stored(u"VX000001", u"SampleRate"), 3u);

    Set({3, 6, 5, 0});
    EXPECT_TRUE(Same(Get(), SETTINGS_RECORD{3, 6, 5, 1})) << "a new format is refused";
    Set({3, 7, 5, 1});
    EXPECT_TRUE(Same(Get(), SETTINGS_RECORD{3, 6, 5, 1})) << "a new buffer size is refused";
}

TEST_F(Settings, BufferCodeIsComparedWholeButAppliedAsFourBits)
{
    Set({1, 3, 5, 1});
    StartStreamingOnTheDevice();
    Set({1, 0x13, 5, 1});
    EXPECT_EQ(Get().bufferSizeCode, 3u) << "0x13 differs from the register while streaming";

    world.device.PokeRegister(KRM_REGION_CONFIG, KRM_CFG_CONTROL, 0);
    Set({1, 6, 5, 1});
    Set({1, 0x13, 5, 1});
    EXPECT_EQ(Get().bufferSizeCode, 3u) << "accepted as code 3 while stopped";
}

TEST(SettingsRestore, PowerUpRestoresTheStoredRateAndChannelCountMaskedToFourBits)
{
    DriverWorld world;
    auto key = world.registry->CreateKey(Store::RootKey(Hive::LocalMachine), kParameters + u"\\vx000001");
    ASSERT_TRUE(key.ok());
    const uint32_t rate = 0x13;
    const uint32_t channels = 0x24;
    world.registry->SetValue(key->key, u"SampleRate", registry::ValueType::Dword, std::as_bytes(std::span(&rate, 1)));
    world.registry->SetValue(key->key, u"ChannelCountExponent", registry::ValueType::Dword,
                             std::as_bytes(std::span(&channels, 1)));
    world.device.PokeRegister(KRM_REGION_CONFIG, KRM_CFG_SAMPLE_RATE, 0xA0);
    ASSERT_EQ(world.Start(), STATUS_SUCCESS);
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_SAMPLE_RATE), 0xA3u)
        << "rate code 3, the other bits carried";
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_CHANNEL_COUNT) & 0xF, 4u);
}

TEST(SettingsRestore, NothingStoredLeavesTheDevicesOwnValues)
{
    DriverWorld world;
    world.device.PokeRegister(KRM_REGION_CONFIG, KRM_CFG_SAMPLE_RATE, 5);
    ASSERT_EQ(world.Start(), STATUS_SUCCESS);
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_SAMPLE_RATE), 5u);
}

TEST(SettingsSerial, ASerialThatIsNoKeyNameIsNeitherStoredNorRestored)
{
    for (const std::string serial : {"..\\Evil", "A\\B", ""}) {
        SCOPED_TRACE(serial);
        DriverWorld world(hardware::DefaultDeviceDescription(serial));
        // Something planted where a path built from the serial would lead.
        auto planted = world.registry->CreateKey(Store::RootKey(Hive::LocalMachine), kParameters + u"\\A\\B");
        ASSERT_TRUE(planted.ok());
        const uint32_t rate = 7;
        world.registry->SetValue(planted->key, u"SampleRate", registry::ValueType::Dword,
                                 std::as_bytes(std::span(&rate, 1)));
        ASSERT_EQ(world.Start(), STATUS_SUCCESS);
        EXPECT_NE(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_SAMPLE_RATE) & 0xF, 7u);

        auto file = world.Open();
        SETTINGS_RECORD record{1, 6, 5, 1};
        world.Ioctl(*file, IOCTL_SET_SETTINGS, &record, sizeof(record), nullptr, 0);
        auto parameters = world.registry->OpenKey(Store::RootKey(Hive::LocalMachine), kParameters);
        ASSERT_TRUE(parameters.ok());
        auto subkeys = world.registry->EnumerateSubkeys(*parameters);
        ASSERT_TRUE(subkeys.ok());
        EXPECT_EQ(subkeys->size(), 1u) << "only the planted key";
        bool traced = false;
        for (const std::string &line : kernel::RecentTraceMessages()) {
            traced = traced || line.find("cannot name a registry key") != std::string::npos;
        }
        EXPECT_TRUE(traced);
    }
}

TEST(FriendlyName, IsTheNameAndSerialNumberOfTheDevice)
{
    hardware::DeviceDescription description = hardware::DefaultDeviceDescription();
    description.informationText = "NAME:Box\rSN:X1\r48:64\r96:32\r";
    DriverWorld world(description);
    ASSERT_EQ(world.Start(), STATUS_SUCCESS);
    EXPECT_EQ(world.node->FriendlyName(), std::u16string(u"Box (X1)"));
}

TEST(FriendlyName, StaysInsideFieldsThatCarryNoTerminator)
{
    hardware::DeviceDescription description = hardware::DefaultDeviceDescription();
    std::string name(40, 'N');
    std::string serial(40, 'S');
    description.informationText = "NAME:" + name + "\rSN:" + serial + "\rMOD:M\r";
    DriverWorld world(description);
    ASSERT_EQ(world.Start(), STATUS_SUCCESS);
    std::u16string expected = std::u16string(32, u'N') + u" (" + std::u16string(32, u'S') + u")";
    EXPECT_EQ(world.node->FriendlyName(), expected);
}

} // namespace

namespace {

TEST(SettingsPowerCycle, ThePowerUpRestoresRateAndChannelsButNotWhatTheClientsResend)
{
    DriverWorld world;
    ASSERT_EQ(world.Start(), STATUS_SUCCESS);
    auto file = world.Open();
    SETTINGS_RECORD record{5, 6, 4, 0};
    world.Ioctl(*file, IOCTL_SET_SETTINGS, &record, sizeof(record), nullptr, 0);

    ASSERT_EQ(world.node->PowerDown(), STATUS_SUCCESS);
    EXPECT_EQ(world.device.PeekRegister(KRM_REGION_CONFIG, KRM_CFG_SAMPLE_RATE), 1u)
        << "the block is back at the device's reset values";
    ASSERT_EQ(world.node->PowerUp(), STATUS_SUCCESS);

    SETTINGS_RECORD read{};
    ASSERT_EQ(world.Ioctl(*file, IOCTL_GET_SETTINGS, nullptr, 0, &read, sizeof(read)).status, STATUS_SUCCESS);
    EXPECT_EQ(read.rateCode, 5u);
    EXPECT_EQ(read.channelCountCode, 4u);
    EXPECT_EQ(read.bufferSizeCode, 9u) << "buffer size and format are the clients' to send again";
    EXPECT_EQ(read.sampleFormat, 1u);
}

} // namespace
