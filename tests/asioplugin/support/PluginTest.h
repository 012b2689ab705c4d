// The plug-in as hosts meet it: the module loaded from the build by LoadLibraryW, driver objects
// made through its factory export and used through the driver interface only, a host that
// follows the host contract, and a device host of the suite's own with the devices a machine
// description names.
#pragma once

#include "../../devicelib/HostMachine.h"

#include <VexloPublic.h>
#include <iasiodrv.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <optional>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asioplugin::test {

// The module, loaded for the object's life.
class PluginModule {
public:
    explicit PluginModule(const std::string &path = VEXLO_ASIO_PLUGIN);
    ~PluginModule();
    PluginModule(const PluginModule &) = delete;
    PluginModule &operator=(const PluginModule &) = delete;

    HMODULE Handle() const { return module_; }
    // A new driver object with one reference; null when the factory fails.
    IASIO *Create() const;

private:
    HMODULE module_;
};

// One reference on a driver object, released at the end (or earlier, by Release).
class Driver {
public:
    explicit Driver(IASIO *driver = nullptr) : driver_(driver) {}
    Driver(Driver &&other) noexcept : driver_(std::exchange(other.driver_, nullptr)) {}
    Driver &operator=(Driver &&other) noexcept
    {
        std::swap(driver_, other.driver_);
        return *this;
    }
    ~Driver() { Release(); }

    IASIO *operator->() const { return driver_; }
    IASIO *get() const { return driver_; }
    explicit operator bool() const { return driver_ != nullptr; }
    void Release()
    {
        if (driver_ != nullptr) {
            std::exchange(driver_, nullptr)->Release();
        }
    }
    // Gives up the reference without releasing it (a callback releases it).
    IASIO *Detach() { return std::exchange(driver_, nullptr); }

    std::string ErrorMessage() const;

private:
    IASIO *driver_;
};

// What one bufferSwitchTimeInfo carried.
struct TimeInfoRecord {
    ULONG flags;
    double sampleRate;
    double samplePosition;
    double systemTime;
    LONG index;
};

// The host's side: the four callbacks (plain functions, so one host is current at a time), a
// record of what the driver called, and what each buffer switch does. A host must outlive the
// streams it is called from: declared before the driver object, whose release ends them.
class TestHost {
public:
    TestHost();
    ~TestHost();
    TestHost(const TestHost &) = delete;
    TestHost &operator=(const TestHost &) = delete;

    // The callbacks createBuffers is given; a test may clear any of them.
    ASIOCallbacks callbacks;
    // The answer to kAsioSupportsTimeInfo.
    LONG supportsTimeInfo = 1;
    // Runs on the streaming thread inside each buffer switch, before it returns.
    std::function<void(LONG index)> onSwitch;

    std::atomic<int> resetRequests{0};
    std::atomic<int> timeInfoQuestions{0};
    std::atomic<int> bufferSwitches{0};         // plain bufferSwitch calls
    std::atomic<int> timeInfoSwitches{0};       // bufferSwitchTimeInfo calls
    std::atomic<int> resetsFromOtherThreads{0}; // not on the thread that made the host

    std::vector<double> RateChanges() const;
    // The time infos so far, in order (at most the first kTimeInfos).
    std::vector<TimeInfoRecord> TimeInfos() const;
    int Switches() const { return bufferSwitches + timeInfoSwitches; }
    // Waits until `count` more buffer switches have come, at most `limit`.
    bool WaitForSwitches(int count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    static constexpr size_t kTimeInfos = 4096;

private:
    static void BufferSwitch(LONG index, ASIOBool directProcess);
    static void SampleRateDidChange(ASIOSampleRate rate);
    static LONG AsioMessage(LONG selector, LONG value, void *message, double *opt);
    static ASIOTime *BufferSwitchTimeInfo(ASIOTime *time, LONG index, ASIOBool directProcess);

    const std::thread::id hostThread_;
    mutable std::mutex lock_;
    std::vector<double> rateChanges_;
    std::array<TimeInfoRecord, kTimeInfos> timeInfos_{};
    std::atomic<size_t> timeInfoCount_{0};
};

// What the process writes to standard error (where message boxes go without a display), into a
// file of its own for the object's life.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    std::string Text() const;
    // Whether `text` appears within `limit`.
    bool WaitFor(const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    std::string path_;
    int saved_;
};

// Buffer infos for inputs and outputs 0 .. channels - 1, inputs first.
std::vector<ASIOBufferInfo> AllChannels(int channels);
// createBuffers for all of them with `host`'s callbacks, which must succeed; the filled infos.
std::vector<ASIOBufferInfo> CreateBuffers(const Driver &driver, TestHost &host, int channels, LONG bufferSize);

// What the driver reports: its channel count (inputs), rate and preferred buffer size.
LONG ChannelsOf(const Driver &driver);
double SampleRateOf(const Driver &driver);
LONG PreferredBufferSizeOf(const Driver &driver);

// The settings the device runs with now, read through a handle of the test's own.
std::optional<SETTINGS_RECORD> DeviceSettings(const std::u16string &serial);

// Runs the tests' other process of the session (TestClient.cpp) with `arguments` to its end; its
// output.
std::string RunClient(const std::vector<std::string> &arguments);

// A suite's device host: SetUpTestSuite starts it with the suite's machine description. Each
// test loads the plug-in afresh (its process-wide state with it) over an empty settings key.
class PluginTest : public testing::Test {
protected:
    static void StartMachine(const std::string &description);
    static void StopMachine();
    static void TearDownTestSuite() { StopMachine(); }
    void SetUp() override;
    void TearDown() override;

    Driver NewDriver() const { return Driver(plugin->Create()); }
    // A driver object that has been initialised.
    Driver InitializedDriver() const;
    // The user mappings the driver holds for every process.
    static int DriverUserMappings();

    static devicelib::test::HostMachine *machine;
    std::unique_ptr<PluginModule> plugin;
};

// A suite on the machine `Description` describes.
template <const char *Description>
class PluginTestOn : public PluginTest {
protected:
    static void SetUpTestSuite() { StartMachine(Description); }
};

// The message boxes' texts, as the plug-in words them.
inline constexpr char kAlreadyRunningText[] =
    "The Vexlo Thunderbolt ASIO plugin is already running.\n\nOnly one instance at a time is supported. Please quit "
    "other ASIO hosts and try again.";
inline constexpr char kNoDeviceText[] =
    "No Vexlo Thunderbolt devices connected.\n\nPlease connect a device and try again.";

} // namespace asioplugin::test
