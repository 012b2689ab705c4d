// Streaming end to end: the host writes into the buffers the device reads by DMA and finds what
// it wrote in the buffers the device fills, the buffer switch and its time information, the
// host's calls from inside a buffer switch, and the stream's end when the device falls silent.
#include "support/Loopback.h"
#include "support/PluginTest.h"

#include <DriverClient.h>
#include <SettingsStore.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <set>
#include <thread>

namespace asioplugin::test {

namespace {

// Every channel count the tests use, at the rates they stream at; the record channels carry
// what was played (loopback, the device's default).
constexpr char kMachine[] = R"(
[[device]]
preset = "full"
serial = "VX1"
channels = [ { rate = 48000, count = 256 }, { rate = 192000, count = 256 } ]
)";

class Streaming : public PluginTestOn<kMachine> {
protected:
    // Whether the device has a stream owner, asked through a handle of the test's own.
    static bool DeviceStreams()
    {
        DeviceHandle device = OpenDeviceHandle(devicelib::test::HostMachine::PathOf(u"VX1"));
        return GetInterruptStatistics(device.get()).has_value();
    }
};

struct LoopbackCase {
    SampleFormat format;
    LONG bufferSize;
    int channels;
};

std::string Name(const testing::TestParamInfo<LoopbackCase> &info)
{
    return std::string(info.param.format == SampleFormat::Float ? "Float" : "Fixed") + "_" +
           std::to_string(info.param.bufferSize) + "Frames_" + std::to_string(info.param.channels) + "Channels";
}

class Loopback : public Streaming, public testing::WithParamInterface<LoopbackCase> {};

TEST_P(Loopback, WhatTheHostPlaysComesBackBitForBit)
{
    const LoopbackCase c = GetParam();
    // The largest buffers at 192 kHz, so that the case takes a fraction of a second.
    const SampleRate rate = c.bufferSize >= 2048 ? SampleRate::Hz192000 : SampleRate::Hz48000;
    WriteDeviceSettings(u"VX1", {c.channels, c.bufferSize, rate, c.format});
    // The host outlives the driver object, whose release ends the stream that calls it.
    TestHost host;
    Driver driver = InitializedDriver();
    ASIOChannelInfo info{0, ASIOTrue, ASIOFalse, 0, 0, {}};
    ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, c.format == SampleFormat::Float ? ASIOSTFloat32LSB : ASIOSTInt32LSB);

    std::vector<ASIOBufferInfo> infos = CreateBuffers(driver, host, c.channels, c.bufferSize);
    ASSERT_FALSE(HasFailure());
    LoopbackCheck check(infos, c.bufferSize, c.format);
    host.onSwitch = [&](LONG index) { check.OnSwitch(index); };
    ASSERT_EQ(driver->start(), ASE_OK) << driver.ErrorMessage();
    const bool verified =
        devhost::test::WaitUntil([&] { return check.VerifiedSwitches() >= 6; }, std::chrono::seconds(10));
    ASSERT_EQ(driver->stop(), ASE_OK);
    EXPECT_TRUE(verified) << check.VerifiedSwitches() << " switches verified in " << host.Switches();
    EXPECT_EQ(check.Mismatch(), "");
    EXPECT_EQ(host.resetRequests, 0);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(DriverUserMappings(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    FormatsSizesAndChannels, Loopback,
    testing::Values(LoopbackCase{SampleFormat::Fixed, 32, 8}, LoopbackCase{SampleFormat::Fixed, 256, 8},
                    LoopbackCase{SampleFormat::Fixed, 2048, 8}, LoopbackCase{SampleFormat::Fixed, 32, 256},
                    LoopbackCase{SampleFormat::Fixed, 256, 256}, LoopbackCase{SampleFormat::Fixed, 2048, 256},
                    LoopbackCase{SampleFormat::Float, 32, 8}, LoopbackCase{SampleFormat::Float, 256, 8},
                    LoopbackCase{SampleFormat::Float, 2048, 8}, LoopbackCase{SampleFormat::Float, 32, 256},
                    LoopbackCase{SampleFormat::Float, 256, 256}, LoopbackCase{SampleFormat::Float, 2048, 256}),
    Name);

// The time information of each switch, and the sample position the host asks for inside it.
TEST_F(Streaming, EachSwitchCarriesItsPositionTimeAndRate)
{
    TestHost host;
    Driver driver = InitializedDriver();
    CreateBuffers(driver, host, 2, 64);
    EXPECT_EQ(host.timeInfoQuestions, 1) << "createBuffers asks once whether the host takes time information";
    std::vector<double> asked(TestHost::kTimeInfos, -1.0);
    std::atomic<size_t> switches{0};
    host.onSwitch = [&](LONG) {
        ASIOSamples position;
        ASIOTimeStamp time;
        const size_t n = switches++;
        if (n < asked.size() && driver->getSamplePosition(&position, &time) == ASE_OK) {
            asked[n] = static_cast<double>(position.hi) * 4294967296.0 + position.lo;
        }
    };
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(host.WaitForSwitches(20));
    ASIOSamples position;
    ASIOTimeStamp time;
    EXPECT_EQ(driver->getSamplePosition(&position, &time), ASE_OK) << "from a host thread, while it runs";
    ASSERT_EQ(driver->stop(), ASE_OK);

    const std::vector<TimeInfoRecord> records = host.TimeInfos();
    ASSERT_GE(records.size(), 20u);
    EXPECT_EQ(host.bufferSwitches, 0) << "a host that takes time information gets only bufferSwitchTimeInfo";
    std::set<LONG> halves;
    for (size_t i = 0; i < records.size(); ++i) {
        const TimeInfoRecord &r = records[i];
        EXPECT_EQ(r.samplePosition, 64.0 * static_cast<double>(i + 1)) << "switch " << i << ": one buffer per switch";
        EXPECT_EQ(asked[i], r.samplePosition) << "switch " << i << ": getSamplePosition inside the switch";
        EXPECT_EQ(r.flags, kSystemTimeValid | kSamplePositionValid | kSampleRateValid) << "switch " << i;
        EXPECT_EQ(r.sampleRate, 48000.0);
        EXPECT_GT(r.systemTime, 0.0);
        EXPECT_EQ(std::fmod(r.systemTime, 1'000'000.0), 0.0) << "the multimedia timer's milliseconds in nanoseconds";
        if (i > 0) {
            EXPECT_GE(r.systemTime, records[i - 1].systemTime);
        }
        halves.insert(r.index);
    }
    EXPECT_EQ(halves, (std::set<LONG>{0, 1}));
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

// A host that does not take time information, or cannot be asked, gets the plain buffer switch.
TEST_F(Streaming, HostsWithoutTimeInformationGetThePlainBufferSwitch)
{
    struct Case {
        const char *what;
        bool withAsioMessage;
        int questions;
    };
    for (Case c : {Case{"a host that answers 0", true, 1}, Case{"a host without asioMessage", false, 0}}) {
        TestHost host;
        Driver driver = InitializedDriver();
        host.supportsTimeInfo = 0;
        if (!c.withAsioMessage) {
            host.callbacks.asioMessage = nullptr;
            host.callbacks.bufferSwitchTimeInfo = nullptr;
        }
        std::vector<ASIOBufferInfo> infos = AllChannels(2);
        ASSERT_EQ(driver->createBuffers(infos.data(), 4, 64, &host.callbacks), ASE_OK) << c.what;
        ASSERT_EQ(driver->start(), ASE_OK);
        EXPECT_TRUE(host.WaitForSwitches(10)) << c.what;
        ASSERT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(host.timeInfoSwitches, 0) << c.what;
        EXPECT_EQ(host.timeInfoQuestions, c.questions) << c.what;
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    }
}

// A host may stop, dispose of its buffers or let the driver go from inside a buffer switch. The
// streaming thread cannot wait for itself there, so it ends once the callback has returned.
TEST_F(Streaming, TheHostMayEndTheStreamFromInsideABufferSwitch)
{
    struct Case {
        const char *what;
        bool dispose;
        bool release;
    };
    for (Case c : {Case{"stop", false, false}, Case{"stop and disposeBuffers", true, false},
                   Case{"the last Release", false, true}}) {
        TestHost host;
        Driver driver = InitializedDriver();
        std::vector<ASIOBufferInfo> infos = AllChannels(4);
        ASSERT_EQ(driver->createBuffers(infos.data(), 8, 64, &host.callbacks), ASE_OK);
        IASIO *raw = c.release ? driver.Detach() : driver.get();
        std::atomic<int> calls{0};
        std::atomic<ASIOError> stopped{1};
        std::atomic<ASIOError> disposed{1};
        host.onSwitch = [&](LONG) {
            if (calls++ != 3) {
                return;
            }
            if (c.release) {
                raw->Release();
                return;
            }
            stopped = raw->stop();
            if (c.dispose) {
                disposed = raw->disposeBuffers();
            }
        };
        ASSERT_EQ(raw->start(), ASE_OK) << c.what;
        ASSERT_TRUE(devhost::test::WaitUntil([&] { return calls > 3; })) << c.what;
        EXPECT_TRUE(devhost::test::WaitUntil([&] { return !DeviceStreams(); }))
            << c.what << ": the device still streams";
        const int after = host.Switches();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(host.Switches(), after) << c.what << ": buffer switches went on";
        if (c.release) {
            EXPECT_TRUE(devhost::test::WaitUntil([] { return DriverUserMappings() == 0; })) << c.what;
            continue;
        }
        EXPECT_EQ(stopped, ASE_OK) << c.what;
        if (c.dispose) {
            EXPECT_EQ(disposed, ASE_OK) << c.what;
            // The next buffers come from the host's own thread, once the old thread has ended.
            ASSERT_EQ(driver->createBuffers(infos.data(), 8, 64, &host.callbacks), ASE_OK) << driver.ErrorMessage();
        }
        ASSERT_EQ(driver->start(), ASE_OK) << c.what << ": " << driver.ErrorMessage();
        EXPECT_TRUE(host.WaitForSwitches(5)) << c.what << ": the stream does not run again";
        EXPECT_EQ(driver->stop(), ASE_OK);
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        EXPECT_EQ(DriverUserMappings(), 0) << c.what;
    }
}

TEST_F(Streaming, TheLastReleaseWhileRunningStopsTheDeviceAndUnmapsTheBuffers)
{
    TestHost host;
    Driver driver = InitializedDriver();
    CreateBuffers(driver, host, 4, 64);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(host.WaitForSwitches(4));
    ASSERT_TRUE(DeviceStreams());
    driver.Release();
    const int after = host.Switches();
    EXPECT_FALSE(DeviceStreams());
    EXPECT_EQ(DriverUserMappings(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host.Switches(), after);
}

// Lowers this process's limit of open files for the object's life, so that only `spare` more can
// be opened: the events behind a thread and its waits are files here, so the system then
// refuses them as it refuses a thread or an event when it has no room left.
class FileLimit {
public:
    explicit FileLimit(int spare)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree + spare);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~FileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

TEST_F(Streaming, AThreadOrEventsTheSystemRefusesLeaveTheHostWhereItCanRecover)
{
    TestHost host;
    Driver driver = InitializedDriver();
    CreateBuffers(driver, host, 2, 64);
    // Once with room, so that the stream has run before (and what the process sets up once for
    // its first thread, such as the sanitizers' type checks, is done).
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(host.WaitForSwitches(2));
    ASSERT_EQ(driver->stop(), ASE_OK);
    const int switchesBefore = host.Switches();
    {
        FileLimit none(0);
        EXPECT_EQ(driver->start(), ASE_NoMemory);
    }
    EXPECT_NE(driver.ErrorMessage().find("Unable to start the audio stream's thread"), std::string::npos)
        << driver.ErrorMessage();
    EXPECT_EQ(driver->stop(), ASE_InvalidMode) << "not running after a failed start";

    {
        // Room for the thread, none for its two events.
        FileLimit one(1);
        ASSERT_EQ(driver->start(), ASE_OK);
        EXPECT_TRUE(devhost::test::WaitUntil([&] { return host.resetRequests > 0; })) << "no reset request";
    }
    EXPECT_EQ(host.Switches(), switchesBefore);
    EXPECT_FALSE(DeviceStreams()) << "the device was started without events";
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_NE(driver.ErrorMessage().find("could not create its buffer events"), std::string::npos)
        << driver.ErrorMessage();

    ASSERT_EQ(driver->start(), ASE_OK) << "the host cannot start again once the system has room";
    EXPECT_TRUE(host.WaitForSwitches(4));
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
}

// A device whose clock never runs by itself raises no interrupt: after 5 s without a signal the
// stream asks the host for a reset and ends; the host's stop tells it why.
constexpr char kSilentMachine[] = R"(
[[device]]
preset = "full"
serial = "VX1"
manual_clock = true
)";

using SilentDevice = PluginTestOn<kSilentMachine>;

TEST_F(SilentDevice, AStreamWithoutSignalsForFiveSecondsAsksForAReset)
{
    TestHost host;
    Driver driver = InitializedDriver();
    CreateBuffers(driver, host, 2, 256);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(devhost::test::WaitUntil([&] { return host.resetRequests > 0; }, std::chrono::seconds(8)));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_EQ(host.Switches(), 0);
    EXPECT_EQ(driver->start(), ASE_NotPresent) << "still running for the host until it stops";
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_NE(driver.ErrorMessage().find("no buffer signal for 5 seconds"), std::string::npos) << driver.ErrorMessage();
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(host.resetRequests, 1);
    EXPECT_EQ(host.resetsFromOtherThreads, 1) << "the reset request comes from the streaming thread";
    EXPECT_EQ(DriverUserMappings(), 0);
}

} // namespace

} // namespace asioplugin::test
