// IASIO, the interface an ASIO host calls on the driver object it created. A host compiled on
// Windows calls by vtable slot, so the order of the methods below is the binary contract: after
// IUnknown's three, exactly this sequence. Hosts ask for it with the driver's class id as the
// interface id, so it has no IID of its own.
#pragma once

#include <asio.h>
#include <unknwn.h>

// Unlike IUnknown's, these methods were published without a calling-convention macro; on x64 the
// compiler's one convention applies either way.
struct IASIO : public IUnknown {
    virtual ASIOBool init(void *sysHandle) = 0;
    virtual void getDriverName(char *name) = 0;
    virtual LONG getDriverVersion() = 0;
    virtual void getErrorMessage(char *string) = 0;
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(LONG *numInputChannels, LONG *numOutputChannels) = 0;
    virtual ASIOError getLatencies(LONG *inputLatency, LONG *outputLatency) = 0;
    virtual ASIOError getBufferSize(LONG *minSize, LONG *maxSize, LONG *preferredSize, LONG *granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate *sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getClockSources(ASIOClockSource *clocks, LONG *numSources) = 0;
    virtual ASIOError setClockSource(LONG reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo *info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize,
                                    ASIOCallbacks *callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(LONG selector, void *opt) = 0;
    virtual ASIOError outputReady() = 0;
};
