// The settings store and its watcher, on a machine of their own.
#include "HostMachine.h"

#include <SettingsStore.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using devhost::test::ClientProcess;
using DeviceConfiguration::SSettings;
using devicelib::test::HostMachine;

const std::u16string kDeviceKey = std::u16string(kSettingsKey) + u"\\VX1";

void SetRaw(const std::u16string &key, const std::u16string &name, DWORD type, const void *data, DWORD size)
{
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(opened, name.c_str(), 0, type, static_cast<const BYTE *>(data), size), ERROR_SUCCESS);
    RegCloseKey(opened);
}

void SetDword(const std::u16string &key, const std::u16string &name, DWORD value)
{
    SetRaw(key, name, REG_DWORD, &value, sizeof(value));
}

bool KeyExists(const std::u16string &key)
{
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(opened);
    return true;
}

class SettingsStore : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(machine_.Started()) << machine_.StartError(); }

    HostMachine machine_{""};
};

TEST_F(SettingsStore, NothingStoredReadsAsNothing)
{
    EXPECT_FALSE(ReadLastUsedDeviceSerial());
    EXPECT_FALSE(ReadDeviceSettings(u"VX1"));
    EXPECT_FALSE(ReadKeepOnTop());
    EXPECT_FALSE(ReadWindowPlacement());
    EXPECT_FALSE(KeyExists(kSettingsKey));
    std::unique_ptr<CSettingsWatcher> watcher = SettingsWatcher([](RegistryChangeKind) {});
    EXPECT_NE(watcher, nullptr);
    EXPECT_TRUE(KeyExists(kSettingsKey)) << "setting up the watcher creates the key";
}

TEST_F(SettingsStore, DeviceSettingsAreReadWholeOrNotAtAll)
{
    struct Case {
        const char *what;
        DWORD sampleRate;
        DWORD sampleFormat;
        DWORD channelCount;
        std::optional<SSettings> expected;
    };
    const Case cases[] = {
        {"44.1 kHz", 44100, 1, 64, SSettings{64, 256, SampleRate::Hz44100, SampleFormat::Float}},
        {"no such rate", 44000, 1, 64, std::nullopt},
        {"no such format", 48000, 2, 64, std::nullopt},
        {"a count the device never offers", 48000, 0, 3, SSettings{3, 256, SampleRate::Hz48000, SampleFormat::Fixed}},
    };
    for (const Case &c : cases) {
        SetDword(kDeviceKey, u"ChannelCount", c.channelCount);
        SetDword(kDeviceKey, u"BufferSize", 256);
        SetDword(kDeviceKey, u"SampleRate", c.sampleRate);
        SetDword(kDeviceKey, u"SampleFormat", c.sampleFormat);
        std::optional<SSettings> read = ReadDeviceSettings(u"VX1");
        ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.what;
        if (read) {
            EXPECT_EQ(read->channelCount, c.expected->channelCount) << c.what;
            EXPECT_EQ(read->bufferSize, c.expected->bufferSize) << c.what;
            EXPECT_EQ(read->sampleRate, c.expected->sampleRate) << c.what;
            EXPECT_EQ(read->sampleFormat, c.expected->sampleFormat) << c.what;
        }
    }
    const std::u16string three = u"3";
    SetRaw(kDeviceKey, u"ChannelCount", REG_SZ, three.c_str(), 4);
    EXPECT_FALSE(ReadDeviceSettings(u"VX1")) << "a count stored as text";
}

TEST_F(SettingsStore, WrittenSettingsReadBack)
{
    const SSettings settings{128, 64, SampleRate::Hz96000, SampleFormat::Fixed};
    WriteDeviceSettings(u"VX1", settings);
    std::optional<SSettings> read = ReadDeviceSettings(u"VX1");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->channelCount, 128);
    EXPECT_EQ(read->bufferSize, 64);
    EXPECT_EQ(read->sampleRate, SampleRate::Hz96000);
    EXPECT_EQ(read->sampleFormat, SampleFormat::Fixed);
    EXPECT_EQ(ReadDwordValue(kDeviceKey, u"SampleRate"), 96000u);

    // A serial with a backslash names no key: nothing is written or read for it.
    WriteDeviceSettings(u"VX\\2", settings);
    EXPECT_FALSE(KeyExists(std::u16string(kSettingsKey) + u"\\VX"));
    EXPECT_FALSE(ReadDeviceSettings(u"VX\\2"));
}

TEST_F(SettingsStore, LastUsedSerialFitsIn1024Bytes)
{
    const std::u16string fits(500, u'S');
    WriteLastUsedDeviceSerial(fits);
    EXPECT_EQ(ReadLastUsedDeviceSerial(), fits);
    WriteLastUsedDeviceSerial(std::u16string(600, u'L'));
    EXPECT_FALSE(ReadLastUsedDeviceSerial()) << "1202 bytes are more than the read offers";

    // Read as text whatever its type: the bytes 42 00 41 00 are "BA".
    SetDword(kSettingsKey, u"LastUsedDeviceSerial", 0x00410042);
    EXPECT_EQ(ReadLastUsedDeviceSerial(), u"BA");
}

TEST_F(SettingsStore, WindowPlacementIsRawBytesInAString)
{
    std::vector<uint8_t> placement(44);
    for (size_t i = 0; i < placement.size(); ++i) {
        placement[i] = static_cast<uint8_t>(i + 1);
    }
    WriteWindowPlacement(placement);
    std::optional<std::array<uint8_t, 1024>> read = ReadWindowPlacement();
    ASSERT_TRUE(read);
    EXPECT_TRUE(std::equal(placement.begin(), placement.end(), read->begin()));
    EXPECT_TRUE(std::all_of(read->begin() + 44, read->end(), [](uint8_t b) { return b == 0; }));

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kControlPanelKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD type = 0;
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"WindowPlacement", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, 44u) << "no terminator added";
    RegCloseKey(key);
}

TEST_F(SettingsStore, ADeviceNamedControlPanelSharesTheKeyWithoutClashing)
{
    WriteKeepOnTop(true);
    WriteDeviceSettings(u"ControlPanel", {32, 128, SampleRate::Hz192000, SampleFormat::Float});
    EXPECT_TRUE(ReadKeepOnTop());
    std::optional<SSettings> read = ReadDeviceSettings(u"ControlPanel");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->sampleRate, SampleRate::Hz192000);
    WriteKeepOnTop(false);
    EXPECT_FALSE(ReadKeepOnTop());
}

// Collects a watcher's calls for a test to wait on.
class Calls {
public:
    void Add(RegistryChangeKind kind)
    {
        std::lock_guard<std::mutex> hold(lock_);
        kinds_.push_back(kind);
        changed_.notify_all();
    }
    // True once at least `count` calls have come, within a bounded wait.
    bool AtLeast(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, limit, [&] { return kinds_.size() >= count; });
    }
    std::vector<RegistryChangeKind> Kinds()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return kinds_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<RegistryChangeKind> kinds_;
};

TEST_F(SettingsStore, AWriteInAnotherProcessReachesTheWatcher)
{
    Calls calls;
    std::unique_ptr<CSettingsWatcher> watcher = SettingsWatcher([&](RegistryChangeKind kind) { calls.Add(kind); });
    ASSERT_NE(watcher, nullptr);
    ClientProcess writer({VEXLO_SESSION_CLIENT, "write-serial", "VX7"});
    ASSERT_EQ(writer.ReadLine(), "written");
    ASSERT_TRUE(calls.AtLeast(1));
    EXPECT_EQ(calls.Kinds().front(), RegistryChangeKind::Modify);
    EXPECT_EQ(ReadLastUsedDeviceSerial(), u"VX7");

    // Below the key too, and again after the first call re-armed the watch.
    const size_t before = calls.Kinds().size();
    WriteDeviceSettings(u"VX1", DeviceConfiguration::kDefaultSettings);
    EXPECT_TRUE(calls.AtLeast(before + 1));
}

TEST_F(SettingsStore, DeletingTheKeyIsOneDeleteThenSilence)
{
    Calls calls;
    std::unique_ptr<CSettingsWatcher> watcher = SettingsWatcher([&](RegistryChangeKind kind) { calls.Add(kind); });
    ASSERT_NE(watcher, nullptr);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, kSettingsKey), ERROR_SUCCESS);
    ASSERT_TRUE(calls.AtLeast(1));
    WriteLastUsedDeviceSerial(u"VX9");
    // Nothing more may come; a short grace period gives a wrong call the chance to show.
    EXPECT_FALSE(calls.AtLeast(2, std::chrono::milliseconds(300)));
    EXPECT_EQ(calls.Kinds(), std::vector<RegistryChangeKind>{RegistryChangeKind::Delete});
}

// The host that keeps the registry stopped or killed and started again: the watcher calls back
// once when it has the key back, since it heard nothing meanwhile, and hears changes again.
TEST_F(SettingsStore, TheWatcherHearsAgainOnceTheHostIsBackAndCallsBackOnce)
{
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "stopped");
        Calls calls;
        std::unique_ptr<CSettingsWatcher> watcher = SettingsWatcher([&](RegistryChangeKind kind) { calls.Add(kind); });
        ASSERT_NE(watcher, nullptr);
        machine_.RestartHost(kill);
        ASSERT_TRUE(machine_.Started()) << machine_.StartError();
        ASSERT_TRUE(calls.AtLeast(1, std::chrono::seconds(10))) << "no call once the host was back";
        // A wrong second call gets a grace period to show.
        EXPECT_FALSE(calls.AtLeast(2, std::chrono::milliseconds(1200)));
        EXPECT_EQ(calls.Kinds(), std::vector<RegistryChangeKind>{RegistryChangeKind::Modify});

        ClientProcess writer({VEXLO_SESSION_CLIENT, "write-serial", "VX8"});
        ASSERT_EQ(writer.ReadLine(), "written");
        EXPECT_TRUE(calls.AtLeast(2)) << "a change made after the host came back";
    }
}

TEST_F(SettingsStore, DestroyingTheWatcherWaitsForItsCallback)
{
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    std::unique_ptr<CSettingsWatcher> watcher = SettingsWatcher([&](RegistryChangeKind) {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        returned = true;
    });
    ASSERT_NE(watcher, nullptr);
    WriteKeepOnTop(true);
    ASSERT_TRUE(devhost::test::WaitUntil([&] { return entered.load(); }, std::chrono::seconds(5)));
    watcher.reset();
    EXPECT_TRUE(returned) << "the watcher went while its callback ran";
}

} // namespace
