// The real-time half of the plug-in: the device's channel buffers mapped into the host's process,
// the host's callbacks, and the streaming thread that answers the driver's signal for each half
// with the host's buffer switch. Exists from a successful createBuffers to disposeBuffers.
#pragma once

#include "MappedAudioBuffers.h"
#include "PositionSnapshot.h"

#include <DeviceDiscovery.h>

#include <asio.h>
#include <wil/resource.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

class HostNotices;

// What the driver object hands a new stream.
struct StreamParameters {
    DeviceHandle handle;     // shared with the active device, so that it stays open
    int32_t bufferSize;      // samples per half
    int32_t sampleRate;      // hertz
    bool supportsTimeInfo;   // the host takes bufferSwitchTimeInfo
    ASIOCallbacks callbacks; // the host's, copied
};

class AudioStream {
public:
    enum class Failure { None, NoBuffers, NoStopEvent };

    // An idle stream over the device's buffers; nothing when the driver gives no buffer
    // addresses or the stop event cannot be made (`failure` says which, `error` the system's
    // code). Nothing is left mapped then.
    static std::unique_ptr<AudioStream> create(StreamParameters parameters, Failure &failure, DWORD &error);
    // The thread must have ended: every owner stops and joins it first, but an orphan.
    ~AudioStream();
    AudioStream(const AudioStream &) = delete;
    AudioStream &operator=(const AudioStream &) = delete;

    // Starts the streaming thread unless one exists (also one that has ended by itself); false,
    // with the system's error, when it cannot be made.
    bool start(DWORD &error);
    // A thread exists and has not been told to end (it may have ended by itself).
    bool isRunning() const { return thread_ && !stopRequested_; }
    // Tells the thread to end. Waiting for it is the caller's part: it must not wait while it
    // holds anything a host's call from inside a buffer switch needs, and cannot wait at all on
    // the streaming thread itself. The thread is joined (joined()) once it has ended.
    void requestStop();
    // Told to end and not yet joined.
    bool stopPending() const { return thread_ && stopRequested_; }
    // The thread to wait for; shared, so that it stays valid while the waiter holds no lock.
    std::shared_ptr<wil::UniqueObject> thread() const { return thread_; }
    // The thread has ended: it is let go.
    void joined();
    // The stream whose streaming thread calls, from inside a callback of the host; else null.
    static const AudioStream *ofThisThread();
    bool onStreamingThread() const { return ofThisThread() == this; }
    // Undoes requestStop on the streaming thread itself, before it has seen it: a host that
    // stops and starts again from inside one buffer switch streams on, from sample position 0.
    void resumeFromStreamingThread();
    // For a stream whose driver object goes while the streaming thread runs a callback (the
    // host's last Release from inside it): the thread ends the stream, frees it, and lets the
    // plug-in module go, which it keeps loaded until then.
    static void orphan(std::unique_ptr<AudioStream> stream);

    // The host's reset request, once the driver object's lock is released.
    void requestReset(HostNotices &notices) const;
    // The rate the next buffer switch reports, and the host's sampleRateDidChange for it.
    void setSampleRate(int32_t rate, HostNotices &notices);
    // Copies of the 256 input and 256 output buffer addresses.
    DeviceConfiguration::SAudioBuffers bufferAddresses() const { return buffers_->addresses(); }
    // Samples since start and the system time of the last buffer switch, in nanoseconds.
    PositionSnapshot::Value position() const { return position_.read(); }
    // Why the thread ended by itself (no signal for 5 s, no events, a failed wait); empty while
    // it runs and after a stop.
    std::string endReason() const;

private:
    enum class End { None, TimedOut, NoEvents, WaitFailed };

    AudioStream(StreamParameters parameters, std::unique_ptr<MappedAudioBuffers> buffers, wil::UniqueObject stopEvent);

    static DWORD WINAPI threadMain(LPVOID stream);
    // The streaming thread from joining the task to leaving it.
    void run();
    // Waits for the driver's signals and answers each until told to end or until it fails.
    void stream(HANDLE bank0, HANDLE bank1);
    void dispatchBufferSwitch(LONG bank);
    void zeroBuffers(bool inputsToo) const;
    void endedBy(End why, DWORD error);
    void requestResetFromStreamingThread() const;

    std::atomic<int32_t> sampleRate_; // written by host threads, read at every switch
    DeviceHandle handle_;
    const int32_t bufferSize_;
    const bool supportsTimeInfo_;
    const ASIOCallbacks callbacks_;
    // The streaming thread's own, but for start, which sets them before the thread runs.
    int32_t lastSampleRate_;
    double samplePosition_ = 0.0;
    double systemTime_ = 0.0;
    PositionSnapshot position_; // what getSamplePosition reads
    std::unique_ptr<MappedAudioBuffers> buffers_;
    wil::UniqueObject stopEvent_;
    std::shared_ptr<wil::UniqueObject> thread_;
    bool stopRequested_ = false;
    std::atomic<End> end_{End::None};
    std::atomic<DWORD> endError_{0};
    // Set on the streaming thread when it owns the stream (see orphan).
    bool orphaned_ = false;
    std::unique_ptr<AudioStream> self_;
    HMODULE plugin_ = nullptr; // the reference that keeps the module loaded for an orphan
};
