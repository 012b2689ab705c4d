// Settings that another program (the control panel's role) writes while a host has the driver:
// a new buffer size needs new buffers, a new rate alone does not, and reaches the device when
// the host next makes its buffers.
#include "support/PluginTest.h"

#include <SettingsStore.h>

namespace asioplugin::test {

namespace {

constexpr char kMachine[] = R"(
[[device]]
preset = "full"
serial = "VX1"
channels = [ { rate = 48000, count = 64 }, { rate = 96000, count = 64 } ]
)";

class SettingsChange : public PluginTestOn<kMachine> {
protected:
    static void WriteElsewhere(int channels, int bufferSize, int rate, int format)
    {
        ASSERT_EQ(RunClient({"write-settings", "VX1", std::to_string(channels), std::to_string(bufferSize),
                             std::to_string(rate), std::to_string(format)}),
                  "written\n");
    }
};

TEST_F(SettingsChange, ANewBufferSizeAsksTheHostForAReset)
{
    TestHost host;
    Driver driver = InitializedDriver();
    CreateBuffers(driver, host, 2, 256);
    WriteElsewhere(64, 512, 48000, 1);
    EXPECT_TRUE(devhost::test::WaitUntil([&] { return host.resetRequests > 0; })) << "no reset request";
    EXPECT_EQ(PreferredBufferSizeOf(driver), 512);
    EXPECT_EQ(host.resetsFromOtherThreads, host.resetRequests.load()) << "the watcher's thread asks, not the host's";
}

// A rate alone is taken into the configuration without a reset and without reaching the device;
// the host's next createBuffers brings the device to it. A notification that finds the same
// configuration again asks nothing.
TEST_F(SettingsChange, ANewRateAloneReachesTheDeviceAtTheNextCreateBuffers)
{
    TestHost host;
    Driver driver = InitializedDriver();
    std::vector<ASIOBufferInfo> infos = AllChannels(2);
    ASSERT_EQ(driver->createBuffers(infos.data(), 4, 256, &host.callbacks), ASE_OK);
    ASSERT_EQ(DeviceSettings(u"VX1")->rateCode, 1u);

    WriteElsewhere(64, 256, 96000, 1);
    ASSERT_TRUE(devhost::test::WaitUntil([&] { return SampleRateOf(driver) == 96000.0; }))
        << "the new rate was not taken";
    EXPECT_EQ(DeviceSettings(u"VX1")->rateCode, 1u) << "the rate went to the driver at once";
    WriteElsewhere(64, 256, 96000, 1);
    // A second change behind the repeated one: once it is seen, so was the repeat.
    WriteElsewhere(64, 256, 48000, 1);
    ASSERT_TRUE(devhost::test::WaitUntil([&] { return SampleRateOf(driver) == 48000.0; }));
    WriteElsewhere(64, 256, 96000, 1);
    ASSERT_TRUE(devhost::test::WaitUntil([&] { return SampleRateOf(driver) == 96000.0; }));
    EXPECT_EQ(host.resetRequests, 0);
    EXPECT_TRUE(host.RateChanges().empty());

    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    ASSERT_EQ(driver->createBuffers(infos.data(), 4, 256, &host.callbacks), ASE_OK);
    EXPECT_EQ(DeviceSettings(u"VX1")->rateCode, 3u) << "createBuffers left the device at another rate than reported";
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
}

// Which device is used, and how it is configured, by the settings the control panel shares.
constexpr char kThreeDevices[] = R"(
[[device]]
preset = "full"
serial = "VXA"
channels = [ { rate = 48000, count = 64 }, { rate = 96000, count = 64 }, { rate = 384000, count = 16 } ]

[[device]]
preset = "full"
serial = "VXB"
channels = [ { rate = 48000, count = 32 }, { rate = 96000, count = 16 } ]

[[device]]
preset = "full"
serial = "VXC"
channels = [ { rate = 48000, count = 64 }, { rate = 384000, count = 8 } ]
)";

class ActiveDevice : public PluginTestOn<kThreeDevices> {
protected:
    // The type the last used device's value has, to tell whether it was written again.
    static DWORD LastUsedType()
    {
        DWORD type = 0;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return 0;
        }
        RegQueryValueExW(key, u"LastUsedDeviceSerial", nullptr, &type, nullptr, nullptr);
        RegCloseKey(key);
        return type;
    }

    // Stored as REG_EXPAND_SZ, which the store reads as text but never writes.
    static void StoreLastUsed(const std::u16string &serial)
    {
        HKEY key = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        RegSetValueExW(key, u"LastUsedDeviceSerial", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE *>(serial.c_str()),
                       static_cast<DWORD>((serial.size() + 1) * sizeof(char16_t)));
        RegCloseKey(key);
    }
};

TEST_F(ActiveDevice, TheLastUsedDeviceIfPresentElseTheFirstBySerial)
{
    struct Case {
        const char16_t *stored; // null: none
        LONG channels;          // VXA's 64 or VXB's 32, from their 48 kHz entries
        const char16_t *afterwards;
        bool rewritten;
    };
    const Case cases[] = {
        {nullptr, 64, u"VXA", true}, {u"VXB", 32, u"VXB", false}, {u"VXZ", 64, u"VXA", true}, // not connected
    };
    for (const Case &c : cases) {
        RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsKey);
        if (c.stored != nullptr) {
            StoreLastUsed(c.stored);
        }
        Driver driver = InitializedDriver();
        const std::string what = c.stored != nullptr ? std::string(c.stored, c.stored + 3) : "none";
        EXPECT_EQ(ChannelsOf(driver), c.channels) << what;
        EXPECT_EQ(ReadLastUsedDeviceSerial(), std::u16string(c.afterwards)) << what;
        EXPECT_EQ(LastUsedType() == REG_SZ, c.rewritten)
            << what << ": the last used device was written or left wrongly";
    }
}

TEST_F(ActiveDevice, ADeviceWithoutStoredSettingsStartsFromItsChannelTable)
{
    WriteLastUsedDeviceSerial(u"VXB");
    Driver driver = InitializedDriver();
    EXPECT_EQ(ChannelsOf(driver), 32);
    EXPECT_EQ(PreferredBufferSizeOf(driver), 1024);
    EXPECT_EQ(SampleRateOf(driver), 48000.0);
    ASIOChannelInfo info{0, ASIOFalse, ASIOFalse, 0, 0, {}};
    driver->getChannelInfo(&info);
    EXPECT_EQ(info.type, ASIOSTFloat32LSB);
    EXPECT_EQ(ReadDeviceSettings(u"VXB")->channelCount, 32) << "init stores the configuration it starts with";
}

// When another program switches the device, the rate of the old one is carried to the next
// device opened in the process (the one a host's next init opens), not to the one switched to.
TEST_F(ActiveDevice, ARateCarriesOverToTheNextDeviceOpened)
{
    WriteLastUsedDeviceSerial(u"VXA");
    WriteDeviceSettings(u"VXA", {64, 1024, SampleRate::Hz96000, SampleFormat::Float});
    WriteDeviceSettings(u"VXB", {64, 1024, SampleRate::Hz48000, SampleFormat::Float});
    {
        TestHost host;
        Driver first = InitializedDriver();
        CreateBuffers(first, host, 2, 1024);
        ASSERT_EQ(RunClient({"write-serial", "VXB"}), "written\n");
        ASSERT_TRUE(devhost::test::WaitUntil([&] { return SampleRateOf(first) == 48000.0; })) << "VXB was not taken";
        EXPECT_TRUE(devhost::test::WaitUntil([&] { return host.resetRequests > 0; }))
            << "a new device needs new buffers";
        EXPECT_EQ(ChannelsOf(first), 64) << "VXB's stored settings, as stored";
        first->disposeBuffers();
    }
    Driver second = InitializedDriver();
    EXPECT_EQ(SampleRateOf(second), 96000.0);
    EXPECT_EQ(ChannelsOf(second), 16) << "VXB carries 16 channels at 96 kHz";
    second.Release();

    WriteDeviceSettings(u"VXB", {64, 1024, SampleRate::Hz48000, SampleFormat::Float});
    Driver third = InitializedDriver();
    EXPECT_EQ(SampleRateOf(third), 48000.0) << "the carried rate was taken once only";
    EXPECT_EQ(ChannelsOf(third), 64);
}

TEST_F(ActiveDevice, ARateTheDeviceLacksWaitsForOneThatHasIt)
{
    WriteLastUsedDeviceSerial(u"VXA");
    WriteDeviceSettings(u"VXA", {16, 1024, SampleRate::Hz384000, SampleFormat::Float});
    WriteDeviceSettings(u"VXB", {32, 1024, SampleRate::Hz48000, SampleFormat::Float});
    {
        Driver first = InitializedDriver();
        ASSERT_EQ(RunClient({"write-serial", "VXB"}), "written\n");
        ASSERT_TRUE(devhost::test::WaitUntil([&] { return SampleRateOf(first) == 48000.0; })) << "VXB was not taken";
    }
    {
        Driver second = InitializedDriver();
        EXPECT_EQ(SampleRateOf(second), 48000.0) << "VXB has no 384 kHz";
        EXPECT_EQ(ChannelsOf(second), 32);
    }
    WriteLastUsedDeviceSerial(u"VXC");
    WriteDeviceSettings(u"VXC", {64, 1024, SampleRate::Hz48000, SampleFormat::Float});
    Driver third = InitializedDriver();
    EXPECT_EQ(SampleRateOf(third), 384000.0) << "the rate waited for a device that has it";
    EXPECT_EQ(ChannelsOf(third), 8);
}

} // namespace

} // namespace asioplugin::test
