// Sample rates: which the device can run at, a change while streaming that the stream takes
// over, and one that lowers the channel count, after which the host's reset brings the device to
// the rate and channel count the driver reports.
#include "support/PluginTest.h"

#include <DriverClient.h>
#include <SettingsStore.h>

#include <devhost/TimingPageFile.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace asioplugin::test {

namespace {

constexpr char kMachine[] = R"(
[[device]]
preset = "full"
serial = "VX1"
channels = [ { rate = 44100, count = 64 }, { rate = 48000, count = 64 }, { rate = 96000, count = 64 },
             { rate = 192000, count = 16 } ]
)";

using SampleRates = PluginTestOn<kMachine>;

TEST_F(SampleRates, ARateIsRoundedAndMustBeOneTheDeviceHas)
{
    Driver driver = InitializedDriver();
    struct Case {
        double rate;
        ASIOError expected;
    };
    const Case cases[] = {
        {44100.0, ASE_OK},       {44100.4, ASE_OK},      // rounds to 44100
        {44100.5, ASE_NoClock},                          // rounds away from zero, to 44101
        {192000.0, ASE_OK},      {88200.0, ASE_NoClock}, // a rate of the eight the device lacks
        {384000.0, ASE_NoClock}, {44000.0, ASE_NoClock}, // none of the eight
        {0.0, ASE_NoClock},      {-48000.0, ASE_NoClock},
        {1e300, ASE_NoClock},    {std::numeric_limits<double>::quiet_NaN(), ASE_NoClock},
    };
    for (Case c : cases) {
        EXPECT_EQ(driver->canSampleRate(c.rate), c.expected) << c.rate;
        if (c.expected != ASE_OK) {
            EXPECT_EQ(driver->setSampleRate(c.rate), ASE_NoClock) << c.rate;
        }
    }
    EXPECT_EQ(SampleRateOf(driver), 48000.0) << "a refused rate changed the configuration";
    EXPECT_EQ(driver.ErrorMessage(), "");
}

// Setting the rate that is configured sends nothing and calls nothing; another rate is stored,
// which the settings key's own watcher sees.
TEST_F(SampleRates, TheConfiguredRateAgainChangesNothing)
{
    TestHost host;
    Driver driver = InitializedDriver();
    CreateBuffers(driver, host, 2, 256);
    std::atomic<int> changes{0};
    std::unique_ptr<CSettingsWatcher> watcher = SettingsWatcher([&](RegistryChangeKind) { ++changes; });
    ASSERT_NE(watcher, nullptr);
    EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(changes, 0) << "the settings were written again";
    EXPECT_TRUE(host.RateChanges().empty());
    EXPECT_EQ(host.resetRequests, 0);

    EXPECT_EQ(driver->setSampleRate(44100.0), ASE_OK);
    EXPECT_TRUE(devhost::test::WaitUntil([&] { return changes > 0; })) << "the watcher saw nothing at all";
    EXPECT_EQ(host.RateChanges(), std::vector<double>{44100.0});
    EXPECT_EQ(ReadDeviceSettings(u"VX1")->sampleRate, SampleRate::Hz44100);
    std::optional<SETTINGS_RECORD> device = DeviceSettings(u"VX1");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->rateCode, 0u);
}

TEST_F(SampleRates, ARateChangeWhileRunningReachesTheStreamOnce)
{
    TestHost host;
    Driver driver = InitializedDriver();
    CreateBuffers(driver, host, 2, 256);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(host.WaitForSwitches(4));
    ASSERT_EQ(driver->setSampleRate(96000.0), ASE_OK);
    EXPECT_EQ(host.RateChanges(), std::vector<double>{96000.0}) << "sampleRateDidChange, once, on the host's thread";
    ASSERT_TRUE(host.WaitForSwitches(4));
    ASSERT_EQ(driver->stop(), ASE_OK);

    const std::vector<TimeInfoRecord> records = host.TimeInfos();
    auto first =
        std::find_if(records.begin(), records.end(), [](const TimeInfoRecord &r) { return r.sampleRate == 96000.0; });
    ASSERT_NE(first, records.end());
    ASSERT_NE(first, records.begin());
    EXPECT_EQ((first - 1)->flags, 7u);
    EXPECT_EQ(first->flags, 0u) << "the first switch at the new rate says the rate changed";
    ASSERT_NE(first + 1, records.end());
    EXPECT_EQ((first + 1)->flags, 7u);
    EXPECT_EQ((first + 1)->sampleRate, 96000.0);
    std::optional<SETTINGS_RECORD> device = DeviceSettings(u"VX1");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->rateCode, 3u) << "a new rate alone is applied while streaming";
    EXPECT_EQ(host.resetRequests, 0);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

// 64 channels at 48 kHz, streaming, then 192 kHz, where the device carries 16: the user is told,
// the host is asked for a reset instead of a rate change, and once the host has made its buffers
// again the device runs at 192 kHz with 16 channels, as the driver reports.
TEST_F(SampleRates, AReductionAsksForAResetAfterWhichTheDeviceAgrees)
{
    StderrCapture errors;
    TestHost host;
    Driver driver = InitializedDriver();
    CreateBuffers(driver, host, 64, 256);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(host.WaitForSwitches(4));

    ASSERT_EQ(driver->setSampleRate(192000.0), ASE_OK);
    EXPECT_EQ(host.resetRequests, 1);
    EXPECT_EQ(host.resetsFromOtherThreads, 0) << "the reset request comes on the thread that set the rate";
    EXPECT_TRUE(host.RateChanges().empty()) << "no rate change while the buffers no longer fit";
    EXPECT_EQ(ChannelsOf(driver), 16);
    EXPECT_TRUE(errors.WaitFor("The Vexlo Thunderbolt device does not support 64 channels at sample rate 192 kHz.\n\n"
                               "The channel count has been reduced to 16."))
        << errors.Text();
    EXPECT_EQ(ReadDeviceSettings(u"VX1")->channelCount, 16);

    // The host's reset, with the buffer size it had.
    ASSERT_EQ(driver->stop(), ASE_OK);
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    CreateBuffers(driver, host, 16, 256);
    std::optional<SETTINGS_RECORD> device = DeviceSettings(u"VX1");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->rateCode, 5u) << "the device is not at 192 kHz";
    EXPECT_EQ(device->channelCountCode, 3u) << "the device does not carry 16 channels";

    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(host.WaitForSwitches(8));
    ASSERT_EQ(driver->stop(), ASE_OK);
    std::string error;
    const unsigned slot = machine->Host().Admin({"devices"})["devices"][0]["slot"].get<unsigned>();
    std::unique_ptr<devhost::TimingPageFile> file = devhost::TimingPageFile::Open(machine->Host().Paths(), slot, error);
    ASSERT_NE(file, nullptr) << error;
    const hardware::TimingPage &page = file->Page();
    EXPECT_EQ(page.Stream().rate, 192000u);
    EXPECT_EQ(page.Stream().frames, 256u);
    hardware::BankTiming last{};
    hardware::BankTiming before{};
    ASSERT_TRUE(page.Read(page.LastSequence(), last));
    ASSERT_TRUE(page.Read(page.LastSequence() - 1, before));
    const int64_t period = (last.deadlineNs - before.deadlineNs) / static_cast<int64_t>(last.advanced);
    EXPECT_NEAR(static_cast<double>(period), 256.0 / 192000.0 * 1e9, 1.0)
        << "the banks are not 256 frames at 192 kHz apart";
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

} // namespace

} // namespace asioplugin::test
