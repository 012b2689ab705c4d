// A host's use of a driver object, through IASIO alone and in the host's order: create and query,
// init, createBuffers with its callbacks, a sample-rate change, start, the buffer switches on the
// driver's thread, stop, disposeBuffers, release.
#include "FakeDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr LONG kChannels = FakeDriver::kChannels;

// Host callbacks are plain functions, so what they need is the host's own global state.
struct HostState {
    bool takesTimeInfo = false;
    LONG bufferSize = 0;
    ASIOBufferInfo buffers[2 * kChannels] = {}; // inputs, then outputs
    std::vector<LONG> switchedHalves;
    std::vector<ASIOBool> directProcess;
    int plainSwitches = 0;
    int timeInfoSwitches = 0;
    ASIOSampleRate rateInTimeInfo = 0.0;
    ASIOSampleRate announcedRate = 0.0;
};

HostState host;

// The host's processing: each output plays back the input of the same channel, half for half.
void process(LONG half)
{
    for (LONG channel = 0; channel < kChannels; ++channel) {
        const auto *in = static_cast<const LONG *>(host.buffers[channel].buffers[half]);
        auto *out = static_cast<LONG *>(host.buffers[kChannels + channel].buffers[half]);
        std::copy(in, in + host.bufferSize, out);
    }
}

void onBufferSwitch(LONG doubleBufferIndex, ASIOBool directProcess)
{
    ++host.plainSwitches;
    host.switchedHalves.push_back(doubleBufferIndex);
    host.directProcess.push_back(directProcess);
    process(doubleBufferIndex);
}

ASIOTime *onBufferSwitchTimeInfo(ASIOTime *params, LONG doubleBufferIndex, ASIOBool directProcess)
{
    ++host.timeInfoSwitches;
    host.switchedHalves.push_back(doubleBufferIndex);
    host.directProcess.push_back(directProcess);
    if ((params->timeInfo.flags & kSampleRateValid) != 0) {
        host.rateInTimeInfo = params->timeInfo.sampleRate;
    }
    process(doubleBufferIndex);
    return nullptr;
}

void onSampleRateDidChange(ASIOSampleRate sRate)
{
    host.announcedRate = sRate;
}

LONG onAsioMessage(LONG selector, LONG, void *, double *)
{
    return selector == kAsioSupportsTimeInfo && host.takesTimeInfo ? 1 : 0;
}

class AsioHost : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        host = HostState{};
        host.takesTimeInfo = GetParam();
    }
};

TEST_P(AsioHost, StreamsThroughTheInterfaceAndTheCallbacks)
{
    bool destroyed = false;
    IUnknown *created = new FakeDriver(&destroyed); // the reference a class factory hands out

    // The driver's class id doubles as the interface id.
    IASIO *asio = nullptr;
    ASSERT_EQ(created->QueryInterface(CLSID_FakeDriver, reinterpret_cast<void **>(&asio)), S_OK);
    ASSERT_NE(asio, nullptr);
    EXPECT_EQ(created->Release(), 1u);
    auto *driver = static_cast<FakeDriver *>(asio);

    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    LONG minSize = 0, maxSize = 0, granularity = 0;
    ASSERT_EQ(asio->getBufferSize(&minSize, &maxSize, &host.bufferSize, &granularity), ASE_OK);

    for (LONG channel = 0; channel < kChannels; ++channel) {
        host.buffers[channel] = ASIOBufferInfo{ASIOTrue, channel, {}};
        host.buffers[kChannels + channel] = ASIOBufferInfo{ASIOFalse, channel, {}};
    }
    ASIOCallbacks callbacks{&onBufferSwitch, &onSampleRateDidChange, &onAsioMessage, &onBufferSwitchTimeInfo};
    ASSERT_EQ(asio->createBuffers(host.buffers, 2 * kChannels, host.bufferSize, &callbacks), ASE_OK);
    for (const ASIOBufferInfo &info : host.buffers) {
        EXPECT_EQ(static_cast<const LONG *>(info.buffers[1]) - static_cast<const LONG *>(info.buffers[0]),
                  host.bufferSize);
    }

    ASSERT_EQ(asio->setSampleRate(96000.0), ASE_OK);
    EXPECT_EQ(host.announcedRate, 96000.0);

    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_EQ(asio->stop(), ASE_OK); // joins the driver's thread, so its switches are done

    EXPECT_EQ(host.switchedHalves, (std::vector<LONG>{0, 1}));
    EXPECT_EQ(host.directProcess, (std::vector<ASIOBool>{ASIOTrue, ASIOTrue}));
    if (host.takesTimeInfo) {
        EXPECT_EQ(host.timeInfoSwitches, 2);
        EXPECT_EQ(host.plainSwitches, 0);
        EXPECT_EQ(host.rateInTimeInfo, 96000.0);
    } else {
        EXPECT_EQ(host.timeInfoSwitches, 0);
        EXPECT_EQ(host.plainSwitches, 2);
    }
    // What the host wrote in each switch landed in the half the driver had just handed over.
    for (LONG channel = 0; channel < kChannels; ++channel) {
        for (LONG half = 0; half < 2; ++half) {
            for (LONG i = 0; i < host.bufferSize; ++i) {
                ASSERT_EQ(driver->playedSample(channel, half, i), FakeDriver::recordedSample(channel, half, i))
                    << "channel " << channel << ", half " << half << ", sample " << i;
            }
        }
    }

    ASSERT_EQ(asio->disposeBuffers(), ASE_OK);
    EXPECT_EQ(asio->Release(), 0u);
    EXPECT_TRUE(destroyed);
}

INSTANTIATE_TEST_SUITE_P(TimeInfo, AsioHost, testing::Bool(), [](const testing::TestParamInfo<bool> &param) {
    return param.param ? "TakesTimeInfo" : "PlainBufferSwitch";
});

} // namespace
