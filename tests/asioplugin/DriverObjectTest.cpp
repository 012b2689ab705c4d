// The driver object through the driver interface: identity and capabilities, init and the device
// check, channel information and latencies, the life cycle's steps, and createBuffers' answers
// to what it cannot work with.
#include "support/PluginTest.h"

#include <SettingsStore.h>
#include <SplitCount.h>

#include <cstring>
#include <functional>
#include <set>

namespace asioplugin::test {

namespace {

// VX1 reports extra latencies of 30 and 40 samples; VX2's device stack refuses register reads,
// so it has none. Both carry 8 channels at 48 kHz, which becomes the configured count.
constexpr char kMachine[] = R"(
[[device]]
preset = "full"
serial = "VX1"
input_latency = 30
output_latency = 40
channels = [ { rate = 48000, count = 8 }, { rate = 96000, count = 8 } ]

[[device]]
preset = "full"
serial = "VX2"
refused_requests = [ 0x22E266 ]
channels = [ { rate = 48000, count = 8 } ]
)";

using DriverObject = PluginTestOn<kMachine>;

constexpr char kFill = '\x5A';

TEST_F(DriverObject, IdentityAndCapabilities)
{
    Driver driver = InitializedDriver();

    char name[40];
    std::memset(name, kFill, sizeof name);
    driver->getDriverName(name);
    EXPECT_STREQ(name, "Vexlo Thunderbolt ASIO");
    EXPECT_EQ(name[31], kFill) << "the name's 32 bytes include its terminator; nothing past it is written";
    EXPECT_EQ(driver->getDriverVersion(), 1);

    struct Selector {
        LONG selector;
        ASIOError expected;
    };
    for (Selector s : {Selector{kAsioCanTimeInfo, ASE_SUCCESS}, Selector{kAsioCanTimeCode, ASE_NotPresent},
                       Selector{kAsioEnableTimeCodeRead, ASE_NotPresent}, Selector{0, ASE_NotPresent}}) {
        EXPECT_EQ(driver->future(s.selector, nullptr), s.expected) << "selector " << s.selector;
    }

    ASIOClockSource clocks[2];
    std::memset(clocks, kFill, sizeof clocks);
    LONG count = 5; // not read: there is one source whatever the host has room for
    ASSERT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clocks[0].index, 0);
    EXPECT_EQ(clocks[0].associatedChannel, -1);
    EXPECT_EQ(clocks[0].associatedGroup, -1);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clocks[0].name, "Device");
    EXPECT_EQ(clocks[1].index, static_cast<LONG>(0x5A5A5A5A)) << "only the first entry is written";
    EXPECT_EQ(driver->setClockSource(0), ASE_OK);
    EXPECT_EQ(driver->setClockSource(1), ASE_NotPresent);
    EXPECT_EQ(driver->outputReady(), ASE_NotPresent);

    LONG minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(minSize, 32);
    EXPECT_EQ(maxSize, 2048);
    EXPECT_EQ(preferred, 1024);
    EXPECT_EQ(granularity, -1);
    LONG inputs = 0, outputs = 0;
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 8);
    EXPECT_EQ(outputs, 8);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0);
}

TEST_F(DriverObject, InitTwiceAndASecondObjectSucceedWithoutAWord)
{
    StderrCapture errors;
    Driver first = InitializedDriver();
    EXPECT_EQ(first->init(nullptr), ASIOTrue);
    Driver second = InitializedDriver();
    LONG inputs = 0, outputs = 0;
    EXPECT_EQ(second->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(errors.Text().find("Vexlo"), std::string::npos) << "a message box was shown: " << errors.Text();
    EXPECT_EQ(first.ErrorMessage(), "");
}

TEST_F(DriverObject, LatenciesAddWhatTheDeviceReports)
{
    struct Case {
        const char16_t *serial;
        LONG input;
        LONG output;
    };
    for (Case c : {Case{u"VX1", 302, 312}, Case{u"VX2", 272, 272}}) {
        WriteLastUsedDeviceSerial(c.serial);
        WriteDeviceSettings(c.serial, {8, 256, SampleRate::Hz48000, SampleFormat::Float});
        Driver driver = InitializedDriver();
        LONG input = 0, output = 0;
        EXPECT_EQ(driver->getLatencies(&input, &output), ASE_OK);
        EXPECT_EQ(input, c.input) << std::string(c.serial, c.serial + 3);
        EXPECT_EQ(output, c.output) << std::string(c.serial, c.serial + 3);
    }
}

TEST_F(DriverObject, ChannelInfoForEveryChannelNumberAndTheActiveOnes)
{
    WriteDeviceSettings(u"VX1", {8, 256, SampleRate::Hz48000, SampleFormat::Fixed});
    TestHost host;
    Driver driver = InitializedDriver();
    std::vector<ASIOBufferInfo> infos{{ASIOTrue, 0, {}}, {ASIOFalse, 3, {}}};
    ASSERT_EQ(driver->createBuffers(infos.data(), 2, 256, &host.callbacks), ASE_OK);

    struct Case {
        LONG channel;
        ASIOBool isInput;
        ASIOError result;
        ASIOBool active;
        const char *name;
    };
    const Case cases[] = {
        {0, ASIOTrue, ASE_OK, ASIOTrue, "Thunderbolt input"},
        {0, ASIOFalse, ASE_OK, ASIOFalse, "Thunderbolt output"},
        {3, ASIOFalse, ASE_OK, ASIOTrue, "Thunderbolt output"},
        {255, ASIOTrue, ASE_OK, ASIOFalse, "Thunderbolt input"}, // beyond the 8 configured, within 256
        {256, ASIOTrue, ASE_InvalidParameter, ASIOFalse, nullptr},
        {-1, ASIOFalse, ASE_InvalidParameter, ASIOFalse, nullptr},
    };
    for (const Case &c : cases) {
        ASIOChannelInfo info{};
        info.channel = c.channel;
        info.isInput = c.isInput;
        ASSERT_EQ(driver->getChannelInfo(&info), c.result) << "channel " << c.channel;
        if (c.result != ASE_OK) {
            continue;
        }
        EXPECT_EQ(info.isActive, c.active) << "channel " << c.channel;
        EXPECT_EQ(info.type, ASIOSTInt32LSB) << "32-bit integer samples are configured";
        EXPECT_EQ(info.channelGroup, 0);
        EXPECT_STREQ(info.name, c.name);
    }
    EXPECT_EQ(driver->getChannelInfo(nullptr), ASE_InvalidParameter);
    EXPECT_EQ(driver.ErrorMessage(), "") << "a channel out of range leaves the error text alone";
}

// Each step from the state the previous ones left, with what it must answer.
TEST_F(DriverObject, TheLifeCycleTakesOneStepAtATime)
{
    TestHost host;
    Driver driver = InitializedDriver();
    std::vector<ASIOBufferInfo> infos = AllChannels(2);
    auto create = [&] {
        return driver->createBuffers(infos.data(), static_cast<LONG>(infos.size()), 256, &host.callbacks);
    };
    auto position = [&] {
        ASIOSamples samples;
        ASIOTimeStamp time;
        return driver->getSamplePosition(&samples, &time);
    };
    struct Step {
        const char *what;
        std::function<ASIOError()> call;
        ASIOError expected;
        const char *errorMessage; // what getErrorMessage says afterwards
    };
    const Step steps[] = {
        {"start before createBuffers", [&] { return driver->start(); }, ASE_NotPresent, ""},
        {"stop while initialized", [&] { return driver->stop(); }, ASE_InvalidMode, ""},
        {"disposeBuffers while initialized", [&] { return driver->disposeBuffers(); }, ASE_InvalidMode, ""},
        {"createBuffers", create, ASE_OK, ""},
        {"createBuffers again", create, ASE_InvalidMode, ""},
        {"stop while prepared", [&] { return driver->stop(); }, ASE_InvalidMode, ""},
        {"start", [&] { return driver->start(); }, ASE_OK, ""},
        {"start while running", [&] { return driver->start(); }, ASE_NotPresent, ""},
        {"disposeBuffers while running", [&] { return driver->disposeBuffers(); }, ASE_InvalidMode, ""},
        {"sample position of the disposed stream", position, ASE_InvalidParameter,
         "Asking for sample position, but createBuffers has not been called."},
        {"stop after the stream went", [&] { return driver->stop(); }, ASE_InvalidParameter,
         "Stopping stream, but createBuffers has not been called."},
        {"disposeBuffers", [&] { return driver->disposeBuffers(); }, ASE_OK,
         "Stopping stream, but createBuffers has not been called."},
        {"createBuffers once more", create, ASE_OK, "Stopping stream, but createBuffers has not been called."},
        {"start once more", [&] { return driver->start(); }, ASE_OK,
         "Stopping stream, but createBuffers has not been called."},
    };
    for (const Step &step : steps) {
        EXPECT_EQ(step.call(), step.expected) << step.what;
        EXPECT_EQ(driver.ErrorMessage(), step.errorMessage) << step.what;
    }
    EXPECT_TRUE(host.WaitForSwitches(2)) << "the stream made last does not run";
}

TEST_F(DriverObject, CreateBuffersHandsOutTheDriversMappedBuffers)
{
    TestHost host;
    Driver driver = InitializedDriver();
    std::vector<ASIOBufferInfo> infos = CreateBuffers(driver, host, 8, 256);
    std::set<void *> blocks;
    for (const ASIOBufferInfo &info : infos) {
        ASSERT_NE(info.buffers[0], nullptr);
        EXPECT_EQ(static_cast<char *>(info.buffers[1]) - static_cast<char *>(info.buffers[0]), 1024)
            << "half 1 starts 256 samples of 4 bytes after half 0";
        blocks.insert(info.buffers[0]);
        // The whole 16 KB block is the host's to use: both halves at the largest size.
        std::memset(info.buffers[0], 0x11, 16 * 1024);
    }
    EXPECT_EQ(blocks.size(), infos.size()) << "every channel of each direction has a block of its own";
    EXPECT_GE(DriverUserMappings(), 512);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(DriverUserMappings(), 0) << "disposeBuffers leaves buffers mapped";
}

TEST_F(DriverObject, ChannelListsBeyondTheConfiguredCountUndoTheCall)
{
    TestHost host;
    Driver driver = InitializedDriver();
    struct Case {
        const char *what;
        std::vector<ASIOBufferInfo> infos;
        ASIOError expected;
    };
    std::vector<ASIOBufferInfo> nineInputs;
    for (LONG channel : {0, 1, 2, 3, 4, 5, 6, 7, 0}) {
        nineInputs.push_back({ASIOTrue, channel, {}});
    }
    const Case cases[] = {
        {"output 8 of 8 channels", {{ASIOTrue, 0, {}}, {ASIOFalse, 8, {}}}, ASE_InvalidParameter},
        {"input -1", {{ASIOTrue, -1, {}}}, ASE_InvalidParameter},
        {"all 8 inputs and input 0 again", nineInputs, ASE_InvalidParameter},
        {"input 2 twice", {{ASIOTrue, 2, {}}, {ASIOTrue, 2, {}}}, ASE_OK},
        {"no channels at all", {}, ASE_OK},
    };
    for (Case c : cases) {
        EXPECT_EQ(driver->createBuffers(c.infos.data(), static_cast<LONG>(c.infos.size()), 256, &host.callbacks),
                  c.expected)
            << c.what;
        ASIOChannelInfo input2{2, ASIOTrue, ASIOFalse, 0, 0, {}};
        ASSERT_EQ(driver->getChannelInfo(&input2), ASE_OK);
        ASIOSamples samples;
        ASIOTimeStamp time;
        if (c.expected == ASE_OK) {
            EXPECT_EQ(input2.isActive, std::string(c.what) == "input 2 twice" ? ASIOTrue : ASIOFalse) << c.what;
            EXPECT_EQ(driver->start(), ASE_OK) << c.what << ": the stream exists";
            EXPECT_EQ(driver->stop(), ASE_OK);
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK) << c.what;
        } else {
            EXPECT_EQ(input2.isActive, ASIOFalse) << c.what << ": the channel sets were not emptied";
            EXPECT_EQ(driver->getSamplePosition(&samples, &time), ASE_InvalidParameter)
                << c.what << ": a stream is left";
            EXPECT_EQ(driver->disposeBuffers(), ASE_InvalidMode) << c.what << ": not back to initialized";
        }
    }
    EXPECT_EQ(DriverUserMappings(), 0);
}

// What the stream could not work with, or buffers that would not fit the device's blocks: refused
// with a text that says why, and the object stays as it was, ready for a good call.
TEST_F(DriverObject, CreateBuffersRefusesWhatItCannotWorkWith)
{
    TestHost timeInfoHost;
    Driver driver = InitializedDriver();
    std::vector<ASIOBufferInfo> infos = AllChannels(2);
    ASIOCallbacks noBufferSwitch = timeInfoHost.callbacks;
    noBufferSwitch.bufferSwitch = nullptr;
    ASIOCallbacks noTimeInfoSwitch = timeInfoHost.callbacks;
    noTimeInfoSwitch.bufferSwitchTimeInfo = nullptr;
    struct Case {
        const char *what;
        LONG bufferSize;
        ASIOCallbacks *callbacks;
        LONG supportsTimeInfo;
        ASIOBufferInfo *infos;
        LONG count;
        const char *error;
    };
    const Case cases[] = {
        {"size 16", 16, &timeInfoHost.callbacks, 1, infos.data(), 4, "Buffer size 16 is not supported"},
        {"size 4096", 4096, &timeInfoHost.callbacks, 1, infos.data(), 4, "Buffer size 4096 is not supported"},
        {"size 100", 100, &timeInfoHost.callbacks, 1, infos.data(), 4, "Buffer size 100 is not supported"},
        {"size 0", 0, &timeInfoHost.callbacks, 1, infos.data(), 4, "Buffer size 0 is not supported"},
        {"size -256", -256, &timeInfoHost.callbacks, 1, infos.data(), 4, "Buffer size -256 is not supported"},
        {"no callbacks", 256, nullptr, 1, infos.data(), 4, "needs the host's callbacks"},
        {"no bufferSwitch for a host without time info", 256, &noBufferSwitch, 0, infos.data(), 4,
         "needs the host's bufferSwitch callback"},
        {"no bufferSwitchTimeInfo for a host with time info", 256, &noTimeInfoSwitch, 1, infos.data(), 4,
         "gave no bufferSwitchTimeInfo callback"},
        {"no buffer list for 4 channels", 256, &timeInfoHost.callbacks, 1, nullptr, 4, "no buffer information for 4"},
        {"a negative channel count", 256, &timeInfoHost.callbacks, 1, infos.data(), -1, "no buffer information for -1"},
    };
    for (const Case &c : cases) {
        timeInfoHost.supportsTimeInfo = c.supportsTimeInfo;
        EXPECT_EQ(driver->createBuffers(c.infos, c.count, c.bufferSize, c.callbacks), ASE_InvalidParameter) << c.what;
        EXPECT_NE(driver.ErrorMessage().find(c.error), std::string::npos) << c.what << ": " << driver.ErrorMessage();
        EXPECT_EQ(PreferredBufferSizeOf(driver), 1024) << c.what << ": the configured size changed";
        EXPECT_EQ(driver->disposeBuffers(), ASE_InvalidMode) << c.what << ": the object left the initialized state";
    }
    timeInfoHost.supportsTimeInfo = 1;
    EXPECT_EQ(driver->createBuffers(infos.data(), 4, 256, &timeInfoHost.callbacks), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

TEST_F(DriverObject, NullOutPointersAreRefused)
{
    Driver driver = InitializedDriver();
    LONG value = 0;
    struct Case {
        const char *what;
        std::function<ASIOError()> call;
    };
    const Case cases[] = {
        {"getChannels", [&] { return driver->getChannels(&value, nullptr); }},
        {"getLatencies", [&] { return driver->getLatencies(nullptr, &value); }},
        {"getBufferSize", [&] { return driver->getBufferSize(&value, &value, nullptr, &value); }},
        {"getSampleRate", [&] { return driver->getSampleRate(nullptr); }},
        {"getClockSources", [&] { return driver->getClockSources(nullptr, &value); }},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), ASE_InvalidParameter) << c.what;
    }
    ASIOSamples samples;
    EXPECT_EQ(driver->getSamplePosition(&samples, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(driver.ErrorMessage(), "null pointer when asking for sample position.");
    driver->getDriverName(nullptr);
    driver->getErrorMessage(nullptr);
}

TEST(SplitCount, HalvesOfTwoToTheThirtyTwo)
{
    struct Case {
        double value;
        ULONG hi;
        ULONG lo;
    };
    const Case cases[] = {
        {0.0, 0, 0},
        {4294967295.0, 0, 4294967295u},
        {4294967296.0 + 5.0, 1, 5},
        {3.0 * 4294967296.0 + 7.9, 3, 7}, // the remainder is truncated
    };
    for (Case c : cases) {
        ASIOSamples samples = splitCount<ASIOSamples>(c.value);
        EXPECT_EQ(samples.hi, c.hi) << c.value;
        EXPECT_EQ(samples.lo, c.lo) << c.value;
    }
}

constexpr char kNoDevices[] = "";
using NoDevice = PluginTestOn<kNoDevices>;

TEST_F(NoDevice, InitSaysSoAndEveryDeviceQueryAnswersNotPresent)
{
    StderrCapture errors;
    Driver driver = NewDriver();
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(driver->init(nullptr), ASIOFalse);
        EXPECT_EQ(driver.ErrorMessage(), "No Vexlo Thunderbolt devices connected.");
    }
    EXPECT_TRUE(errors.WaitFor(kNoDeviceText)) << errors.Text();

    constexpr LONG kUntouched = 77;
    LONG a = kUntouched, b = kUntouched, c = kUntouched, d = kUntouched;
    EXPECT_EQ(driver->getChannels(&a, &b), ASE_NotPresent);
    EXPECT_EQ(a + b, 0);
    a = b = kUntouched;
    EXPECT_EQ(driver->getLatencies(&a, &b), ASE_NotPresent);
    EXPECT_EQ(a + b, 0);
    a = b = kUntouched;
    EXPECT_EQ(driver->getBufferSize(&a, &b, &c, &d), ASE_NotPresent);
    EXPECT_EQ(a + b + c + d, 0);
    ASIOSampleRate rate = 1.0;
    EXPECT_EQ(driver->getSampleRate(&rate), ASE_NotPresent);
    EXPECT_EQ(rate, 0.0);
    ASIOChannelInfo info{0, ASIOTrue, ASIOFalse, 0, 0, {}};
    EXPECT_EQ(driver->getChannelInfo(&info), ASE_NotPresent);
    EXPECT_EQ(driver->canSampleRate(48000.0), ASE_NotPresent);
    EXPECT_EQ(driver->setSampleRate(48000.0), ASE_NotPresent);
    TestHost host;
    std::vector<ASIOBufferInfo> infos = AllChannels(1);
    EXPECT_EQ(driver->createBuffers(infos.data(), 2, 256, &host.callbacks), ASE_NotPresent);

    char name[32] = {};
    driver->getDriverName(name);
    EXPECT_STREQ(name, "Vexlo Thunderbolt ASIO");
    EXPECT_EQ(driver->getDriverVersion(), 1);
    ASIOClockSource clock{};
    LONG sources = 0;
    EXPECT_EQ(driver->getClockSources(&clock, &sources), ASE_OK);
    EXPECT_EQ(sources, 1);
    EXPECT_EQ(driver->setClockSource(0), ASE_OK);
    EXPECT_EQ(driver->future(kAsioCanTimeInfo, nullptr), ASE_SUCCESS);
}

} // namespace

} // namespace asioplugin::test
