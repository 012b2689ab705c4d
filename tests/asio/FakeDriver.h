// A minimal driver object behind IASIO, shaped as the plug-in's will be: two channels per direction
// in buffers it owns, a question to the host about time info in createBuffers, and two half-buffer
// switches on a thread of its own once started. Each method notes its name, so that a test can tell
// which method a vtable slot reached.
#pragma once

#include <iasiodrv.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>

DEFINE_GUID(CLSID_FakeDriver, 0x5d0c1a2e, 0x7b3f, 0x4e19, 0x9a, 0x61, 0x2c, 0x84, 0xf0, 0x3d, 0x57, 0xb2);

class FakeDriver final : public IASIO {
public:
    static constexpr LONG kChannels = 2;
    static constexpr LONG kBufferSize = 64;

    // The sample the device "records" at position i of a half; distinct per channel and half.
    static LONG recordedSample(LONG channel, LONG half, LONG i) { return (half + 1) * 1000 + channel * 100 + i; }

    explicit FakeDriver(bool *destroyed) : destroyed_(destroyed) {}
    ~FakeDriver()
    {
        joinStream();
        *destroyed_ = true;
    }

    const std::string &lastCall() const { return lastCall_; }
    LONG playedSample(LONG channel, LONG half, LONG i) const { return outputs_[channel][half * kBufferSize + i]; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppvObject) override
    {
        note(__func__);
        if (ppvObject == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == CLSID_FakeDriver) {
            *ppvObject = static_cast<IASIO *>(this);
            ++references_;
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }

    ULONG STDMETHODCALLTYPE AddRef() override
    {
        note(__func__);
        return ++references_;
    }

    ULONG STDMETHODCALLTYPE Release() override
    {
        note(__func__);
        const ULONG remaining = --references_;
        if (remaining == 0) {
            delete this;
        }
        return remaining;
    }

    ASIOBool init(void *) override
    {
        note(__func__);
        return ASIOTrue;
    }

    void getDriverName(char *name) override
    {
        note(__func__);
        std::strcpy(name, "Fake");
    }

    LONG getDriverVersion() override
    {
        note(__func__);
        return 1;
    }

    void getErrorMessage(char *string) override
    {
        note(__func__);
        string[0] = '\0';
    }

    ASIOError start() override
    {
        note(__func__);
        if (!prepared_ || stream_.joinable()) {
            return ASE_InvalidMode;
        }
        stream_ = std::thread([this] { playTwoHalves(); });
        return ASE_OK;
    }

    ASIOError stop() override
    {
        note(__func__);
        joinStream();
        return ASE_OK;
    }

    ASIOError getChannels(LONG *numInputChannels, LONG *numOutputChannels) override
    {
        note(__func__);
        *numInputChannels = kChannels;
        *numOutputChannels = kChannels;
        return ASE_OK;
    }

    ASIOError getLatencies(LONG *inputLatency, LONG *outputLatency) override
    {
        note(__func__);
        *inputLatency = kBufferSize;
        *outputLatency = kBufferSize;
        return ASE_OK;
    }

    ASIOError getBufferSize(LONG *minSize, LONG *maxSize, LONG *preferredSize, LONG *granularity) override
    {
        note(__func__);
        *minSize = kBufferSize;
        *maxSize = kBufferSize;
        *preferredSize = kBufferSize;
        *granularity = 0;
        return ASE_OK;
    }

    ASIOError canSampleRate(ASIOSampleRate) override
    {
        note(__func__);
        return ASE_OK;
    }

    ASIOError getSampleRate(ASIOSampleRate *sampleRate) override
    {
        note(__func__);
        *sampleRate = sampleRate_;
        return ASE_OK;
    }

    ASIOError setSampleRate(ASIOSampleRate sampleRate) override
    {
        note(__func__);
        sampleRate_ = sampleRate;
        if (prepared_) {
            callbacks_.sampleRateDidChange(sampleRate);
        }
        return ASE_OK;
    }

    ASIOError getClockSources(ASIOClockSource *, LONG *numSources) override
    {
        note(__func__);
        *numSources = 0;
        return ASE_OK;
    }

    ASIOError setClockSource(LONG) override
    {
        note(__func__);
        return ASE_OK;
    }

    ASIOError getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp) override
    {
        note(__func__);
        *sPos = ASIOSamples{0, samplePosition_};
        *tStamp = ASIOTimeStamp{};
        return ASE_OK;
    }

    ASIOError getChannelInfo(ASIOChannelInfo *) override
    {
        note(__func__);
        return ASE_OK;
    }

    ASIOError createBuffers(ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize,
                            ASIOCallbacks *callbacks) override
    {
        note(__func__);
        if (callbacks == nullptr || bufferSize != kBufferSize) {
            return ASE_InvalidParameter;
        }
        for (LONG n = 0; n < numChannels; ++n) {
            ASIOBufferInfo &info = bufferInfos[n];
            if (info.channelNum < 0 || info.channelNum >= kChannels) {
                return ASE_InvalidParameter;
            }
            LONG *block = (info.isInput ? inputs_ : outputs_)[info.channelNum].data();
            info.buffers[0] = block;
            info.buffers[1] = block + kBufferSize;
        }
        callbacks_ = *callbacks;
        timeInfo_ = callbacks_.asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
        prepared_ = true;
        return ASE_OK;
    }

    ASIOError disposeBuffers() override
    {
        note(__func__);
        joinStream();
        prepared_ = false;
        return ASE_OK;
    }

    ASIOError controlPanel() override
    {
        note(__func__);
        return ASE_OK;
    }

    ASIOError future(LONG selector, void *) override
    {
        note(__func__);
        return selector == kAsioCanTimeInfo ? ASE_SUCCESS : ASE_NotPresent;
    }

    ASIOError outputReady() override
    {
        note(__func__);
        return ASE_NotPresent;
    }

private:
    using Block = std::array<LONG, 2 * kBufferSize>;

    void note(const char *method) { lastCall_ = method; }

    void joinStream()
    {
        if (stream_.joinable()) {
            stream_.join();
        }
    }

    // The device side of one short stream: fill a half with recorded samples, then hand it over.
    void playTwoHalves()
    {
        for (LONG half = 0; half < 2; ++half) {
            for (LONG channel = 0; channel < kChannels; ++channel) {
                for (LONG i = 0; i < kBufferSize; ++i) {
                    inputs_[channel][half * kBufferSize + i] = recordedSample(channel, half, i);
                }
            }
            samplePosition_ += kBufferSize;
            if (timeInfo_) {
                ASIOTime time{};
                time.timeInfo.speed = 1.0;
                time.timeInfo.samplePosition = ASIOSamples{0, samplePosition_};
                time.timeInfo.sampleRate = sampleRate_;
                time.timeInfo.flags = kSamplePositionValid | kSampleRateValid;
                callbacks_.bufferSwitchTimeInfo(&time, half, ASIOTrue);
            } else {
                callbacks_.bufferSwitch(half, ASIOTrue);
            }
        }
    }

    bool *destroyed_;
    ULONG references_ = 1;
    std::string lastCall_;
    std::array<Block, kChannels> inputs_{};
    std::array<Block, kChannels> outputs_{};
    ASIOCallbacks callbacks_{};
    bool timeInfo_ = false;
    bool prepared_ = false;
    ASIOSampleRate sampleRate_ = 48000.0;
    ULONG samplePosition_ = 0;
    std::thread stream_;
};
