#include "PluginTest.h"

#include "DriverObject.h"

#include <DriverClient.h>
#include <SettingsStore.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace asioplugin::test {

namespace {

std::u16string Wide(const std::string &text)
{
    return std::u16string(text.begin(), text.end());
}

std::atomic<TestHost *> currentHost{nullptr};

TestHost &Current()
{
    return *currentHost.load();
}

} // namespace

PluginModule::PluginModule(const std::string &path) : module_(LoadLibraryW(Wide(path).c_str()))
{
}

PluginModule::~PluginModule()
{
    if (module_ != nullptr) {
        FreeLibrary(module_);
    }
}

IASIO *PluginModule::Create() const
{
    return CreateDriverObject(module_);
}

std::string Driver::ErrorMessage() const
{
    char text[128] = {};
    driver_->getErrorMessage(text);
    return text;
}

TestHost::TestHost()
    : callbacks{&TestHost::BufferSwitch, &TestHost::SampleRateDidChange, &TestHost::AsioMessage,
                &TestHost::BufferSwitchTimeInfo},
      hostThread_(std::this_thread::get_id())
{
    currentHost = this;
}

TestHost::~TestHost()
{
    currentHost = nullptr;
}

std::vector<double> TestHost::RateChanges() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return rateChanges_;
}

std::vector<TimeInfoRecord> TestHost::TimeInfos() const
{
    const size_t count = std::min(timeInfoCount_.load(std::memory_order_acquire), kTimeInfos);
    return std::vector<TimeInfoRecord>(timeInfos_.begin(), timeInfos_.begin() + static_cast<ptrdiff_t>(count));
}

bool TestHost::WaitForSwitches(int count, std::chrono::milliseconds limit) const
{
    const int target = Switches() + count;
    return devhost::test::WaitUntil([&] { return Switches() >= target; }, limit);
}

void TestHost::BufferSwitch(LONG index, ASIOBool)
{
    TestHost &host = Current();
    if (host.onSwitch) {
        host.onSwitch(index);
    }
    ++host.bufferSwitches;
}

void TestHost::SampleRateDidChange(ASIOSampleRate rate)
{
    TestHost &host = Current();
    std::lock_guard<std::mutex> hold(host.lock_);
    host.rateChanges_.push_back(rate);
}

LONG TestHost::AsioMessage(LONG selector, LONG, void *, double *)
{
    TestHost &host = Current();
    switch (selector) {
    case kAsioSupportsTimeInfo: ++host.timeInfoQuestions; return host.supportsTimeInfo;
    case kAsioResetRequest:
        if (std::this_thread::get_id() != host.hostThread_) {
            ++host.resetsFromOtherThreads;
        }
        ++host.resetRequests;
        return 1;
    default: return 0;
    }
}

ASIOTime *TestHost::BufferSwitchTimeInfo(ASIOTime *time, LONG index, ASIOBool)
{
    TestHost &host = Current();
    const size_t slot = host.timeInfoCount_.load(std::memory_order_relaxed);
    if (slot < kTimeInfos) {
        const AsioTimeInfo &info = time->timeInfo;
        auto join = [](ULONG hi, ULONG lo) { return static_cast<double>(hi) * 4294967296.0 + lo; };
        host.timeInfos_[slot] = {info.flags, info.sampleRate, join(info.samplePosition.hi, info.samplePosition.lo),
                                 join(info.systemTime.hi, info.systemTime.lo), index};
        host.timeInfoCount_.store(slot + 1, std::memory_order_release);
    }
    if (host.onSwitch) {
        host.onSwitch(index);
    }
    ++host.timeInfoSwitches;
    return nullptr;
}

StderrCapture::StderrCapture()
{
    char name[] = "/tmp/vexlo-stderr-XXXXXX";
    const int file = ::mkstemp(name);
    path_ = name;
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
}

StderrCapture::~StderrCapture()
{
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::remove(path_.c_str());
}

std::string StderrCapture::Text() const
{
    std::fflush(stderr);
    std::ifstream file(path_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool StderrCapture::WaitFor(const std::string &text, std::chrono::milliseconds limit) const
{
    return devhost::test::WaitUntil([&] { return Text().find(text) != std::string::npos; }, limit);
}

std::vector<ASIOBufferInfo> AllChannels(int channels)
{
    std::vector<ASIOBufferInfo> infos;
    for (ASIOBool input : {ASIOTrue, ASIOFalse}) {
        for (LONG channel = 0; channel < channels; ++channel) {
            infos.push_back({input, channel, {nullptr, nullptr}});
        }
    }
    return infos;
}

std::vector<ASIOBufferInfo> CreateBuffers(const Driver &driver, TestHost &host, int channels, LONG bufferSize)
{
    std::vector<ASIOBufferInfo> infos = AllChannels(channels);
    EXPECT_EQ(driver->createBuffers(infos.data(), static_cast<LONG>(infos.size()), bufferSize, &host.callbacks), ASE_OK)
        << driver.ErrorMessage();
    return infos;
}

LONG ChannelsOf(const Driver &driver)
{
    LONG inputs = 0, outputs = 0;
    driver->getChannels(&inputs, &outputs);
    EXPECT_EQ(inputs, outputs);
    return inputs;
}

double SampleRateOf(const Driver &driver)
{
    ASIOSampleRate rate = 0;
    driver->getSampleRate(&rate);
    return rate;
}

LONG PreferredBufferSizeOf(const Driver &driver)
{
    LONG minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    return preferred;
}

std::optional<SETTINGS_RECORD> DeviceSettings(const std::u16string &serial)
{
    DeviceHandle device = OpenDeviceHandle(devicelib::test::HostMachine::PathOf(serial));
    return GetDeviceSettingsRecord(device.get());
}

std::string RunClient(const std::vector<std::string> &arguments)
{
    std::vector<std::string> command{VEXLO_ASIO_TEST_CLIENT};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return devhost::test::RunProgram(command, std::chrono::seconds(20)).out;
}

devicelib::test::HostMachine *PluginTest::machine = nullptr;

void PluginTest::StartMachine(const std::string &description)
{
    machine = new devicelib::test::HostMachine(description);
}

void PluginTest::StopMachine()
{
    delete machine;
    machine = nullptr;
}

void PluginTest::SetUp()
{
    ASSERT_NE(machine, nullptr);
    ASSERT_TRUE(machine->Started()) << machine->StartError();
    RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsKey);
    plugin = std::make_unique<PluginModule>();
    ASSERT_NE(plugin->Handle(), nullptr) << "LoadLibraryW: " << GetLastError();
}

void PluginTest::TearDown()
{
    plugin.reset();
}

Driver PluginTest::InitializedDriver() const
{
    Driver driver = NewDriver();
    EXPECT_TRUE(driver);
    EXPECT_EQ(driver->init(nullptr), ASIOTrue) << driver.ErrorMessage();
    return driver;
}

int PluginTest::DriverUserMappings()
{
    nlohmann::json status = machine->Host().Admin({"status"});
    return status["driverHoldings"].value("userMappings", -1);
}

} // namespace asioplugin::test
