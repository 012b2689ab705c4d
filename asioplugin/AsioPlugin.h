// The driver object an ASIO host talks to: a thin shell over the active device and its stream.
// Every method of the driver interface is noexcept and runs through one guard, which takes the
// object's lock, maps a failure to an ASIO result code with its text for getErrorMessage, and
// calls the host back only once the lock is released.
#pragma once

#include "ActiveDevice.h"
#include "AudioStream.h"
#include "DriverState.h"

#include "AsioPluginClass.h"
#include "resource.h"

#include <SettingsStore.h>

#include <atlbase.h>
#include <atlcom.h>
#include <iasiodrv.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class HostNotices;

// COM's three methods come from the object COM makes of it (ATL::CComObject<CAsioPlugin>): a
// plain reference count, as the class lives in its host's apartment, a module lock for as long
// as it lives, and the interface map below, which answers IUnknown and the driver interface,
// under the class id as hosts ask for it, with the same pointer.
class CAsioPlugin : public IASIO,
                    public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
                    public ATL::CComCoClass<CAsioPlugin, &CLSID_AsioPlugin> {
public:
    DECLARE_REGISTRY_RESOURCEID(IDR_ASIOPLUGIN)
    DECLARE_NOT_AGGREGATABLE(CAsioPlugin)

    BEGIN_COM_MAP(CAsioPlugin)
    COM_INTERFACE_ENTRY_IID(CLSID_AsioPlugin, IASIO)
    END_COM_MAP()

    CAsioPlugin() = default;
    CAsioPlugin(const CAsioPlugin &) = delete;
    CAsioPlugin &operator=(const CAsioPlugin &) = delete;

    ASIOBool init(void *sysHandle) noexcept override;
    void getDriverName(char *name) noexcept override;
    LONG getDriverVersion() noexcept override;
    void getErrorMessage(char *text) noexcept override;
    ASIOError start() noexcept override;
    ASIOError stop() noexcept override;
    ASIOError getChannels(LONG *numInputChannels, LONG *numOutputChannels) noexcept override;
    ASIOError getLatencies(LONG *inputLatency, LONG *outputLatency) noexcept override;
    ASIOError getBufferSize(LONG *minSize, LONG *maxSize, LONG *preferredSize, LONG *granularity) noexcept override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) noexcept override;
    ASIOError getSampleRate(ASIOSampleRate *sampleRate) noexcept override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) noexcept override;
    ASIOError getClockSources(ASIOClockSource *clocks, LONG *numSources) noexcept override;
    ASIOError setClockSource(LONG reference) noexcept override;
    ASIOError getSamplePosition(ASIOSamples *sPos, ASIOTimeStamp *tStamp) noexcept override;
    ASIOError getChannelInfo(ASIOChannelInfo *info) noexcept override;
    ASIOError createBuffers(ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize,
                            ASIOCallbacks *callbacks) noexcept override;
    ASIOError disposeBuffers() noexcept override;
    ASIOError controlPanel() noexcept override;
    ASIOError future(LONG selector, void *opt) noexcept override;
    ASIOError outputReady() noexcept override;

protected:
    // Through the last Release only; stops and frees the stream, then lets the device go.
    virtual ~CAsioPlugin();

private:
    using Lock = std::unique_lock<std::mutex>;

    // The guard of every host call that reads or changes the object: `body(lock, notices)` runs
    // under the lock; what it notes in `notices` reaches the host after the lock is released.
    template <typename Body>
    ASIOError serialised(Body &&body) noexcept;
    // The guard of the calls that touch no state of the object.
    template <typename Body>
    ASIOError unserialised(Body &&body) noexcept;
    // The code and text of the exception being handled; the text is kept under the lock.
    ASIOError failed(Lock &lock) noexcept;

    // The settings watcher's callback, on a thread-pool thread.
    void onSettingsChanged(RegistryChangeKind kind) noexcept;
    void persistAndApplyConfiguration() const;
    // Sends the configuration when the device, read back, holds another one.
    void makeDeviceHoldConfiguration() const;

    ASIOError createBuffersLocked(Lock &lock, ASIOBufferInfo *bufferInfos, LONG numChannels, LONG bufferSize,
                                  const ASIOCallbacks *callbacks, bool supportsTimeInfo);
    ASIOError disposeBuffersLocked(Lock &lock);
    // Waits, with the lock released, for every streaming thread that was told to end, and lets
    // each go once it has: a retired stream is freed, the current one forgets its thread. The
    // calling thread's own is left, since a thread cannot wait for itself. False when a wait
    // failed (errorMessage says so).
    bool settleStreams(Lock &lock);
    // Tells the running stream to end and waits for it, unless called from inside one of its
    // buffer switches.
    void stopStream(Lock &lock);
    // The reason the stream's thread ended by itself, kept as the error text.
    void keepEndReason();

    DriverState state = DriverState::Loaded;
    std::string errorMessage;
    std::shared_ptr<SActiveDevice> device;
    std::set<int32_t> activeInputs;
    std::set<int32_t> activeOutputs;
    bool initialized = false;
    std::unique_ptr<AudioStream> stream;
    std::unique_ptr<CSettingsWatcher> settingsWatcher;

    // Serialises host calls with the settings watcher's; never taken on the per-switch path.
    std::mutex hostCalls;
    // Streams disposed of from inside their own buffer switch: freed once their thread ends.
    std::vector<std::unique_ptr<AudioStream>> retiredStreams;
};
