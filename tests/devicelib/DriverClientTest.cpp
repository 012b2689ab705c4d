// Every request of the driver client against a real device host and driver.
#include "HostMachine.h"

#include <DriverClient.h>
#include <wil/resource.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using DeviceConfiguration::SSettings;
using devicelib::test::HostMachine;

constexpr char kMachine[] = R"(
[[device]]
preset = "full"
serial = "VX1"
pcie_load = 0x12345
input_latency = 21
output_latency = 23
channels = [ { rate = 44100, count = 32 }, { rate = 48000, count = 128 }, { rate = 96000, count = 64 } ]

[[device]]
preset = "compact"
serial = "VX2"
channels = [ { rate = 96000, count = 32 } ]
)";

constexpr size_t kBufferBytes = 16 * 1024;

class DriverClient : public testing::Test {
protected:
    static void SetUpTestSuite() { machine_ = new HostMachine(kMachine); }
    static void TearDownTestSuite()
    {
        delete machine_;
        machine_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(machine_->Started()) << machine_->StartError();
        device_ = OpenDeviceHandle(HostMachine::PathOf(u"VX1"));
        ASSERT_TRUE(device_);
    }

    static HostMachine *machine_;
    DeviceHandle device_;
};

HostMachine *DriverClient::machine_ = nullptr;

// An auto-reset event, closed at the end of the test.
wil::UniqueObject NewEvent()
{
    return wil::UniqueObject(CreateEventW(nullptr, FALSE, FALSE, nullptr));
}

TEST_F(DriverClient, SetDeviceSettingsSendsTheCodesBufferSizeFirst)
{
    struct Case {
        SSettings settings;
        SETTINGS_RECORD expected;
    };
    const Case cases[] = {
        {{64, 1024, SampleRate::Hz48000, SampleFormat::Float}, {1, 9, 5, 1}},
        {{32, 256, SampleRate::Hz96000, static_cast<SampleFormat>(7)}, {3, 7, 4, 1}},
        {{128, 64, SampleRate::Hz44100, SampleFormat::Fixed}, {0, 5, 6, 0}},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(SetDeviceSettings(device_.get(), c.settings));
        std::optional<SETTINGS_RECORD> applied = GetDeviceSettingsRecord(device_.get());
        ASSERT_TRUE(applied);
        EXPECT_EQ(applied->rateCode, c.expected.rateCode);
        EXPECT_EQ(applied->bufferSizeCode, c.expected.bufferSizeCode);
        EXPECT_EQ(applied->channelCountCode, c.expected.channelCountCode);
        EXPECT_EQ(applied->sampleFormat, c.expected.sampleFormat);
    }
}

TEST_F(DriverClient, ReadsTheDevicesTableVersionAndRegisters)
{
    EXPECT_EQ(GetChannelCounts(device_.get()),
              (ChannelCountsByRate{{SampleRate::Hz44100, 32}, {SampleRate::Hz48000, 128}, {SampleRate::Hz96000, 64}}));
    EXPECT_EQ(GetDriverVersionText(device_.get()), u"1.1.2");
    std::optional<SExtraLatencies> latencies = GetExtraLatencies(device_.get());
    ASSERT_TRUE(latencies);
    EXPECT_EQ(latencies->input, 21u);
    EXPECT_EQ(latencies->output, 23u);
    // The register holds 0x12345; the load is its low half.
    EXPECT_EQ(ReadLoadRegister(device_.get()), uint16_t{0x2345});
}

TEST_F(DriverClient, DefaultSettingsTakeTheChannelCountAt48kHz)
{
    EXPECT_EQ(GetDeviceDefaultSettings(device_.get()).channelCount, 128);
    SSettings settings = GetDeviceDefaultSettings(device_.get());
    EXPECT_EQ(settings.bufferSize, 1024);
    EXPECT_EQ(settings.sampleRate, SampleRate::Hz48000);
    EXPECT_EQ(settings.sampleFormat, SampleFormat::Float);

    DeviceHandle without48k = OpenDeviceHandle(HostMachine::PathOf(u"VX2"));
    ASSERT_TRUE(without48k);
    settings = GetDeviceDefaultSettings(without48k.get());
    EXPECT_EQ(settings.channelCount, 64);
    EXPECT_EQ(settings.sampleRate, SampleRate::Hz48000) << "the rate stays even where the device lacks it";
}

// A function that checks its handle sends nothing for INVALID_HANDLE_VALUE, so the last error
// that a failed DeviceIoControl would set stays as it was; the others send and fail.
TEST_F(DriverClient, InvalidHandleValue)
{
    const HANDLE none = INVALID_HANDLE_VALUE;
    constexpr DWORD kUntouched = 0xC0FFEE;
    struct Checked {
        const char *name;
        std::function<bool()> noValue;
    };
    const Checked checked[] = {
        {"GetChannelCounts", [&] { return !GetChannelCounts(none); }},
        {"GetInterruptStatistics", [&] { return !GetInterruptStatistics(none); }},
        {"GetDriverVersionText", [&] { return !GetDriverVersionText(none); }},
        {"GetExtraLatencies", [&] { return !GetExtraLatencies(none); }},
        {"ReadLoadRegister", [&] { return !ReadLoadRegister(none); }},
        {"GetDeviceDefaultSettings",
         [&] {
             return GetDeviceDefaultSettings(none).channelCount == DeviceConfiguration::kDefaultSettings.channelCount;
         }},
        {"SetBufferEvents",
         [&] {
             SetBufferEvents(none, nullptr, nullptr);
             return true;
         }},
    };
    for (const Checked &c : checked) {
        SetLastError(kUntouched);
        EXPECT_TRUE(c.noValue()) << c.name;
        EXPECT_EQ(GetLastError(), kUntouched) << c.name << " sent a request";
    }
    const std::pair<const char *, std::function<bool()>> sent[] = {
        {"StartStreaming", [&] { return StartStreaming(none); }},
        {"StopStreaming", [&] { return StopStreaming(none); }},
        {"SetDeviceSettings", [&] { return SetDeviceSettings(none, DeviceConfiguration::kDefaultSettings); }},
        {"GetAudioBuffers", [&] { return GetAudioBuffers(none).has_value(); }},
        {"ReleaseAudioBuffers", [&] { return ReleaseAudioBuffers(none); }},
    };
    for (const auto &[name, call] : sent) {
        SetLastError(kUntouched);
        EXPECT_FALSE(call()) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << name;
    }
}

TEST_F(DriverClient, BuffersAreRealMemoryTheDeviceReadsAndWrites)
{
    ASSERT_TRUE(SetDeviceSettings(device_.get(), {64, 64, SampleRate::Hz48000, SampleFormat::Fixed}));
    std::optional<DeviceConfiguration::SAudioBuffers> buffers = GetAudioBuffers(device_.get());
    ASSERT_TRUE(buffers);
    ASSERT_EQ(buffers->inputs.size(), 256u);
    ASSERT_EQ(buffers->outputs.size(), 256u);
    for (size_t channel = 0; channel < 256; ++channel) {
        ASSERT_NE(buffers->inputs[channel], nullptr);
        ASSERT_NE(buffers->outputs[channel], nullptr);
        std::memset(buffers->inputs[channel], 0, kBufferBytes);
        // Each played sample names its channel, in both halves.
        auto *played = static_cast<int32_t *>(buffers->outputs[channel]);
        std::fill(played, played + kBufferBytes / sizeof(int32_t), static_cast<int32_t>(0x10000 + channel));
    }

    wil::UniqueObject even = NewEvent();
    wil::UniqueObject odd = NewEvent();
    SetBufferEvents(device_.get(), even.get(), odd.get());
    ASSERT_TRUE(StartStreaming(device_.get()));
    const HANDLE halves[] = {even.get(), odd.get()};
    for (int bank = 0; bank < 8; ++bank) {
        ASSERT_LT(WaitForMultipleObjects(2, halves, FALSE, 2000), WAIT_OBJECT_0 + 2) << "bank " << bank;
    }
    std::optional<SInterruptStatistics> statistics = GetInterruptStatistics(device_.get());
    ASSERT_TRUE(statistics) << "a stream owner exists";
    EXPECT_GE(statistics->dpcTimestamp, statistics->isrTimestamp);
    EXPECT_TRUE(StopStreaming(device_.get()));
    SetBufferEvents(device_.get(), nullptr, nullptr);
    EXPECT_FALSE(GetInterruptStatistics(device_.get())) << "no stream owner after the stop";

    // The device played each active channel back into its record buffer.
    for (size_t channel = 0; channel < 64; ++channel) {
        const auto *recorded = static_cast<const int32_t *>(buffers->inputs[channel]);
        EXPECT_EQ(recorded[0], static_cast<int32_t>(0x10000 + channel)) << "channel " << channel;
    }
    EXPECT_TRUE(ReleaseAudioBuffers(device_.get()));
}

} // namespace
