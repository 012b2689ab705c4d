// A real device host in a machine root of its own, used from separate client processes and
// administered through its command line.
#include "HostProcess.h"

#include <devhost/AdminClient.h>

#include <VexloPublic.h>
#include <VexloRegisters.h>
#include <ntstatus.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace devhost::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kReadWrite = 3;

class DeviceHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        host = std::make_unique<HostProcess>(root);
        ASSERT_TRUE(host->Started()) << host->StartResult().err;
        ASSERT_GT(host->Pid(), 0);
    }

    std::u16string FirstInterface(Client &client)
    {
        auto paths = client.EnumerateInterfaces(kAudioInterface);
        EXPECT_TRUE(paths && !paths->empty()) << client.LastError();
        return paths && !paths->empty() ? paths->front() : std::u16string();
    }

    uint32_t Open(Client &client, uint32_t access = kReadWrite)
    {
        auto created = client.CreateHandle(FirstInterface(client), access);
        EXPECT_TRUE(created) << client.LastError();
        EXPECT_EQ(created ? created->status : -1, STATUS_SUCCESS);
        return created ? created->handle : 0;
    }

    json Device(unsigned slot)
    {
        json devices = host->Admin({"devices"});
        for (const json &device : devices["devices"]) {
            if (device["slot"] == slot) {
                return device;
            }
        }
        return json();
    }

    INTERRUPT_STATISTICS_RECORD Statistics(Client &client, uint32_t handle)
    {
        INTERRUPT_STATISTICS_RECORD statistics{};
        auto result =
            client.DeviceIoControl(handle, IOCTL_GET_INTERRUPT_STATISTICS, nullptr, 0, &statistics, sizeof(statistics));
        EXPECT_TRUE(result && result->status == STATUS_SUCCESS);
        return statistics;
    }

    TemporaryRoot root;
    std::unique_ptr<HostProcess> host;
};

TEST(DriverBinary, NeedsNoLibraryAndExportsOnlyDriverEntry)
{
    ProgramResult dynamic = RunProgram({"/usr/bin/readelf", "-d", VEXLO_DRIVER_BINARY});
    ASSERT_EQ(dynamic.exitCode, 0) << dynamic.err;
    EXPECT_NE(dynamic.out.find("Dynamic section"), std::string::npos);
    EXPECT_EQ(dynamic.out.find("(NEEDED)"), std::string::npos) << dynamic.out;

    ProgramResult exported = RunProgram({"/usr/bin/nm", "-D", "--defined-only", VEXLO_DRIVER_BINARY});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    std::istringstream lines(exported.out);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        names.push_back(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(names, std::vector<std::string>{"DriverEntry"});
}

TEST_F(DeviceHost, LoadsTheDriverBinaryByFileName)
{
    json status = host->Admin({"status"});
    ASSERT_TRUE(status["ok"]) << status;
    EXPECT_EQ(std::filesystem::canonical(status["driver"].get<std::string>()),
              std::filesystem::canonical(VEXLO_DRIVER_BINARY));
    std::ifstream maps("/proc/" + std::to_string(host->Pid()) + "/maps");
    std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("VexloThunderboltDriver.sys"), std::string::npos);
}

TEST_F(DeviceHost, KeepsItsSocketsInAPrivateFolder)
{
    EXPECT_EQ(std::filesystem::status(host->Paths().folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::is_socket(host->Paths().clientSocket));
    EXPECT_TRUE(std::filesystem::is_socket(host->Paths().adminSocket));
}

TEST_F(DeviceHost, PublishesInterfacePathsOfTheSystemsShapeThatCompareWithoutCase)
{
    Client client = host->Connect();
    std::u16string path = FirstInterface(client);
    std::string narrow(path.begin(), path.end());
    EXPECT_EQ(narrow.rfind("\\\\?\\PCI#VEN_1E5A&DEV_0256#", 0), 0u) << narrow;
    EXPECT_NE(narrow.find("#{18249c9d-f45e-48ba-a97a-a85707913ff8}\\"), std::string::npos) << narrow;
    EXPECT_EQ(Device(1)["interfaces"][0], narrow);

    std::u16string lower = path;
    for (char16_t &unit : lower) {
        unit = static_cast<char16_t>(std::tolower(static_cast<int>(unit)));
    }
    auto created = client.CreateHandle(lower, kReadWrite);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, STATUS_SUCCESS);
    auto missing = client.CreateHandle(u"\\\\?\\PCI#VEN_1E5A&DEV_0256#nothing", kReadWrite);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DeviceHost, AnswersTheQueuedRequestsWithTheDriversCompletions)
{
    Client client = host->Connect();
    uint32_t handle = Open(client);

    VERSION_RECORD version{};
    auto result = client.DeviceIoControl(handle, IOCTL_GET_DRIVER_VERSION, nullptr, 0, &version, sizeof(version));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, STATUS_SUCCESS);
    EXPECT_EQ(result->information, 5u);
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t *>(&version), reinterpret_cast<uint8_t *>(&version) + 5),
              (std::vector<uint8_t>{1, 1, 2, 0, 0}));

    DEVICE_INFO_RECORD info{};
    result = client.DeviceIoControl(handle, IOCTL_GET_DEVICE_INFO, nullptr, 0, &info, sizeof(info));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->information, 140u);
    EXPECT_STREQ(info.serialNumber, "VX000001");
    EXPECT_STREQ(info.name, "Vexlo TB Interface");
    EXPECT_EQ(info.id, 4660u);

    CHANNEL_TABLE_RECORD table{};
    result = client.DeviceIoControl(handle, IOCTL_GET_CHANNEL_TABLE, nullptr, 0, &table, sizeof(table));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->information, sizeof(table));
    ASSERT_EQ(table.count, 8);
    EXPECT_EQ(table.entries[1].rateCode, static_cast<ULONG>(RateCode48000));
    EXPECT_EQ(table.entries[1].maxChannels, 256);
    EXPECT_EQ(table.entries[7].maxChannels, 32);

    REGISTER_READ_RECORD where{KRM_REGION_CONFIG, KRM_INTERFACE_VERSION};
    ULONG value = 0;
    result = client.DeviceIoControl(handle, IOCTL_READ_REGISTER, &where, sizeof(where), &value, sizeof(value));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, STATUS_SUCCESS);
    EXPECT_EQ(value, 2u);

    // A buffer shorter than the record fails with the framework's status, as in-process.
    UCHAR shortBuffer[3] = {};
    result = client.DeviceIoControl(handle, IOCTL_GET_DRIVER_VERSION, nullptr, 0, shortBuffer, sizeof(shortBuffer));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, STATUS_BUFFER_TOO_SMALL);

    result = client.DeviceIoControl(handle, 0x22E2FF, nullptr, 0, nullptr, 0);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, STATUS_SUCCESS);
    EXPECT_EQ(result->information, 0u);
}

TEST_F(DeviceHost, SetsAndReadsBackSettings)
{
    Client client = host->Connect();
    uint32_t handle = Open(client);
    SETTINGS_RECORD wanted{RateCode96000, 5, 3, 1};
    auto result = client.DeviceIoControl(handle, IOCTL_SET_SETTINGS, &wanted, sizeof(wanted), nullptr, 0);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, STATUS_SUCCESS);
    SETTINGS_RECORD settings{};
    result = client.DeviceIoControl(handle, IOCTL_GET_SETTINGS, nullptr, 0, &settings, sizeof(settings));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&settings, &wanted, sizeof(settings)), 0);
}

TEST_F(DeviceHost, StreamsAndCountsBanks)
{
    Client client = host->Connect();
    uint32_t handle = Open(client);
    auto result = client.DeviceIoControl(handle, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, STATUS_SUCCESS);
    EXPECT_EQ(Statistics(client, handle).streaming, 1);
    // The clock runs on real time; a few banks at 48 kHz / 1024 frames come within a second.
    EXPECT_TRUE(WaitUntil([&] { return Statistics(client, handle).dpcTimestamp != 0; }, seconds(10)));
    UCHAR bank = 0;
    result = client.DeviceIoControl(handle, IOCTL_GET_CURRENT_BANK, nullptr, 0, &bank, sizeof(bank));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->information, 1u);
    result = client.DeviceIoControl(handle, IOCTL_STOP_STREAMING, nullptr, 0, nullptr, 0);
    ASSERT_TRUE(result);
    EXPECT_EQ(Statistics(client, handle).streaming, 0);
}

// A power cycle mid-stream: the stream runs on, the outage counted as one miss. A rebalance ends
// it, and the statistics and the bring-up tool say so instead of going on as if it ran.
TEST_F(DeviceHost, APowerCycleMidStreamResumesItAndARebalanceEndsItInTheOpen)
{
    Client client = host->Connect();
    uint32_t handle = Open(client);
    auto bank = [&] {
        UCHAR value = 0;
        client.DeviceIoControl(handle, IOCTL_GET_CURRENT_BANK, nullptr, 0, &value, sizeof(value));
        return value;
    };
    ASSERT_TRUE(client.DeviceIoControl(handle, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0));
    UCHAR first = bank();
    ASSERT_TRUE(WaitUntil([&] { return bank() != first; }, seconds(10)));
    ASSERT_TRUE(host->Admin({"power-cycle", "1"})["ok"]);
    UCHAR after = bank();
    EXPECT_TRUE(WaitUntil([&] { return bank() != after; }, seconds(10))) << "the bank counter froze";
    INTERRUPT_STATISTICS_RECORD statistics = Statistics(client, handle);
    EXPECT_EQ(statistics.streaming, 1);
    EXPECT_GE(statistics.missedInterrupts, 1u) << "the outage counts";
    ASSERT_EQ(client.CloseHandle(handle), STATUS_SUCCESS);

    ClientProcess bringup(std::vector<std::string>{VEXLO_BRINGUP, "--root", root.Path(), "--stream", "10"});
    std::optional<std::string> line;
    while ((line = bringup.ReadLine()) && line->find("Streaming for") == std::string::npos) {}
    ASSERT_TRUE(line) << "the bring-up tool did not start streaming";
    ASSERT_TRUE(host->Admin({"rebalance", "1"})["ok"]);
    std::string rows;
    while ((line = bringup.ReadLine()) && line->find("the stream has ended") == std::string::npos) {
        rows += *line + "\n";
    }
    ASSERT_TRUE(line) << rows;
    EXPECT_NE(line->find("stopped, moved or removed"), std::string::npos) << *line;
}

// The client's two events cross to the host as eventfds; the driver's DPC sets one of them per
// bank, which wakes the client's thread blocked in poll without any polling loop.
TEST_F(DeviceHost, WakesTheClientThroughItsBankEventsOncePerBank)
{
    constexpr uint64_t kEvenHandle = 0x1C4;
    constexpr uint64_t kOddHandle = 0x1C8;
    constexpr uint32_t kEventAccess = 0x00100002; // EVENT_MODIFY_STATE | SYNCHRONIZE
    Client client = host->Connect();
    uint32_t handle = Open(client);
    UniqueFd even(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    UniqueFd odd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    client.RegisterObject(kEvenHandle, protocol::ObjectType::Event, kEventAccess, even.Get());
    client.RegisterObject(kOddHandle, protocol::ObjectType::Event, kEventAccess, odd.Get());
    client.RegisterObject(0x1CC, protocol::ObjectType::Event, 0x00100000, even.Get());

    struct Registration {
        const char *name;
        BANK_EVENTS_RECORD record;
        NTSTATUS status;
    };
    for (const Registration &registration :
         {Registration{"unknown", {kEvenHandle, 0x44}, STATUS_INVALID_HANDLE},
          Registration{"without modify access", {0x1CC, kOddHandle}, STATUS_ACCESS_DENIED},
          Registration{"both events", {kEvenHandle, kOddHandle}, STATUS_SUCCESS}}) {
        SCOPED_TRACE(registration.name);
        auto result = client.DeviceIoControl(handle, IOCTL_SET_BANK_EVENTS, &registration.record,
                                             sizeof(registration.record), nullptr, 0);
        ASSERT_TRUE(result) << client.LastError();
        EXPECT_EQ(result->status, registration.status);
        EXPECT_EQ(result->information, sizeof(BANK_EVENTS_RECORD));
    }

    SETTINGS_RECORD settings{RateCode48000, 9, 1, 0}; // 1024 frames: a bank every 21.3 ms
    ASSERT_TRUE(client.DeviceIoControl(handle, IOCTL_SET_SETTINGS, &settings, sizeof(settings), nullptr, 0));
    UCHAR first = 0;
    ASSERT_TRUE(client.DeviceIoControl(handle, IOCTL_GET_CURRENT_BANK, nullptr, 0, &first, 1));
    std::atomic<bool> stop{false};
    std::array<uint64_t, 2> signals{};
    uint64_t wakes = 0;
    uint64_t waits = 0;
    std::thread waiter([&] {
        pollfd fds[2] = {{even.Get(), POLLIN, 0}, {odd.Get(), POLLIN, 0}};
        while (!stop) {
            waits++;
            if (::poll(fds, 2, 200) <= 0) {
                continue;
            }
            wakes++;
            for (int i = 0; i < 2; ++i) {
                uint64_t count = 0;
                if ((fds[i].revents & POLLIN) != 0 && ::eventfd_read(fds[i].fd, &count) == 0) {
                    signals[i] += count;
                }
            }
        }
    });
    ASSERT_TRUE(client.DeviceIoControl(handle, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0));
    std::this_thread::sleep_for(seconds(1));
    ASSERT_TRUE(client.DeviceIoControl(handle, IOCTL_STOP_STREAMING, nullptr, 0, nullptr, 0));
    INTERRUPT_STATISTICS_RECORD statistics = Statistics(client, handle);
    UCHAR last = 0;
    ASSERT_TRUE(client.DeviceIoControl(handle, IOCTL_GET_CURRENT_BANK, nullptr, 0, &last, 1));
    std::this_thread::sleep_for(milliseconds(300)); // the last signals reach the waiter
    stop = true;
    waiter.join();

    // Under 256 banks in a second, so the 8-bit counter tells how many passed. One signal per
    // DPC: as many as the banks unless a late DPC saw a jump, which the statistics count.
    uint64_t banks = static_cast<UCHAR>(last - first);
    uint64_t jumps = statistics.missedInterrupts;
    EXPECT_GE(banks, 10u);
    EXPECT_LE(banks, 60u);
    EXPECT_LE(signals[0] + signals[1], banks);
    EXPECT_GE(signals[0] + signals[1], jumps == 0 ? banks : banks / 2);
    EXPECT_LE(signals[0] > signals[1] ? signals[0] - signals[1] : signals[1] - signals[0], 1 + jumps)
        << "even and odd banks take turns";
    // Each wake came from a signal, and the waiter slept in between: at 200 ms per empty wait,
    // a poll that did not block would show as many more waits than wakes.
    EXPECT_GE(wakes, banks / 2);
    EXPECT_LE(waits, wakes + 10);
}

// The channel buffers are mapped into the client itself: what it writes into a playback
// buffer is what the device plays, and the device's loopback comes back in the client's record
// buffers, with nothing copied over the connection.
TEST_F(DeviceHost, MapsTheChannelBuffersIntoTheClientForZeroCopyStreaming)
{
    constexpr ULONG kFrames = 64;
    constexpr ULONG kActive = 4;
    Client client = host->Connect();
    uint32_t handle = Open(client);
    SETTINGS_RECORD settings{RateCode48000, 5, 1, 0};
    ASSERT_TRUE(client.DeviceIoControl(handle, IOCTL_SET_SETTINGS, &settings, sizeof(settings), nullptr, 0));

    BUFFER_ADDRESS_TABLE record{};
    BUFFER_ADDRESS_TABLE playback{};
    for (auto [code, table] :
         {std::pair{IOCTL_MAP_RECORD_BUFFERS, &record}, std::pair{IOCTL_MAP_PLAYBACK_BUFFERS, &playback}}) {
        auto result = client.DeviceIoControl(handle, code, nullptr, 0, table, sizeof(*table));
        ASSERT_TRUE(result) << client.LastError();
        EXPECT_EQ(result->status, STATUS_SUCCESS) << std::hex << code;
        EXPECT_EQ(result->information, sizeof(*table));
        for (ULONG64 address : table->address) {
            ASSERT_NE(address, 0u);
        }
    }
    auto sample = [](ULONG channel, ULONG half, ULONG frame) {
        return 0x51000000u | channel << 12 | half << 11 | frame;
    };
    for (ULONG channel = 0; channel < kActive; ++channel) {
        auto *samples = reinterpret_cast<uint32_t *>(playback.address[channel]);
        for (ULONG i = 0; i < 2 * kFrames; ++i) {
            samples[i] = sample(channel, i / kFrames, i % kFrames);
        }
    }
    ASSERT_TRUE(client.DeviceIoControl(handle, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0));
    auto looped = [&] {
        for (ULONG channel = 0; channel < kActive; ++channel) {
            const auto *samples = reinterpret_cast<const uint32_t *>(record.address[channel]);
            for (ULONG i = 0; i < 2 * kFrames; ++i) {
                // Each half comes back in the same half, recorded as it was played.
                if (samples[i] != sample(channel, i / kFrames, i % kFrames)) {
                    return false;
                }
            }
        }
        return true;
    };
    EXPECT_TRUE(WaitUntil(looped, seconds(10)));
    ASSERT_TRUE(client.DeviceIoControl(handle, IOCTL_STOP_STREAMING, nullptr, 0, nullptr, 0));

    auto unmap = client.DeviceIoControl(handle, IOCTL_UNMAP_BUFFERS, nullptr, 0, nullptr, 0);
    ASSERT_TRUE(unmap);
    EXPECT_EQ(unmap->status, STATUS_SUCCESS);
    EXPECT_EQ(unmap->information, 1u);
}

// What the record channels carry is the administrator's choice: a test signal, then silence.
TEST_F(DeviceHost, RecordsTheSignalTheDeviceIsToldToCarry)
{
    Client client = host->Connect();
    uint32_t handle = Open(client);
    SETTINGS_RECORD settings{RateCode48000, 5, 0, 1};
    ASSERT_TRUE(client.DeviceIoControl(handle, IOCTL_SET_SETTINGS, &settings, sizeof(settings), nullptr, 0));
    BUFFER_ADDRESS_TABLE record{};
    auto mapped = client.DeviceIoControl(handle, IOCTL_MAP_RECORD_BUFFERS, nullptr, 0, &record, sizeof(record));
    ASSERT_TRUE(mapped && mapped->status == STATUS_SUCCESS);
    const auto *samples = reinterpret_cast<const volatile float *>(record.address[0]);
    auto peak = [&] {
        float highest = 0;
        for (int i = 0; i < 128; ++i) {
            highest = std::max(highest, std::abs(static_cast<float>(samples[i])));
        }
        return highest;
    };

    ASSERT_TRUE(host->Admin({"signal", "1", "test-signal"})["ok"]);
    ASSERT_TRUE(client.DeviceIoControl(handle, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0));
    EXPECT_TRUE(WaitUntil([&] { return peak() > 0.1f && peak() <= 0.25f; }, seconds(10)));
    ASSERT_TRUE(host->Admin({"signal", "1", "silence"})["ok"]);
    EXPECT_TRUE(WaitUntil([&] { return peak() == 0.0f; }, seconds(10)));
    ASSERT_TRUE(client.DeviceIoControl(handle, IOCTL_STOP_STREAMING, nullptr, 0, nullptr, 0));
    EXPECT_NE(host->Cli({"signal", "1", "noise"}).exitCode, 0);
}

TEST_F(DeviceHost, ABadOutputAddressFailsTheMapWithTheProbesStatus)
{
    Client client = host->Connect();
    uint32_t handle = Open(client);
    auto *unmapped = reinterpret_cast<void *>(static_cast<uintptr_t>(0x10));
    auto result = client.DeviceIoControl(handle, IOCTL_MAP_RECORD_BUFFERS, nullptr, 0, unmapped, 2048);
    ASSERT_TRUE(result) << client.LastError();
    EXPECT_EQ(result->status, STATUS_ACCESS_VIOLATION);
}

TEST_F(DeviceHost, DeniesReadWriteCodesOnAHandleOpenedForReadOnly)
{
    Client client = host->Connect();
    uint32_t handle = Open(client, 1);
    VERSION_RECORD version{};
    auto result = client.DeviceIoControl(handle, IOCTL_GET_DRIVER_VERSION, nullptr, 0, &version, sizeof(version));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, STATUS_ACCESS_DENIED);
}

TEST_F(DeviceHost, ServesTwoClientsAtOnceAndCleansUpAClientKilledWhileStreaming)
{
    ClientProcess streamer("stream", root.Path());
    ASSERT_EQ(streamer.ReadLine(), "streaming");
    Client observer = host->Connect();
    uint32_t handle = Open(observer);
    EXPECT_EQ(Statistics(observer, handle).streaming, 1);
    EXPECT_EQ(Device(1)["handles"], 2);

    streamer.Kill();
    EXPECT_TRUE(WaitUntil([&] { return Statistics(observer, handle).streaming == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return Device(1)["handles"] == 1; }));
}

// A process killed while one of its requests is held in the driver is cleaned up at once: the
// held request is cancelled, its stream stops and the host goes on serving others.
TEST_F(DeviceHost, CleansUpAClientKilledWhileTheDriverHoldsItsRequest)
{
    ClientProcess waiter("wait", root.Path());
    ASSERT_EQ(waiter.ReadLine(), "waiting");
    Client observer = host->Connect();
    uint32_t handle = Open(observer);
    ASSERT_EQ(Statistics(observer, handle).streaming, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the wait reaches the driver

    waiter.Kill();
    EXPECT_TRUE(WaitUntil([&] { return Statistics(observer, handle).streaming == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return Device(1)["handles"] == 1; }));
    VERSION_RECORD version{};
    auto result = observer.DeviceIoControl(handle, IOCTL_GET_DRIVER_VERSION, nullptr, 0, &version, sizeof(version));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, STATUS_SUCCESS);
}

TEST_F(DeviceHost, FailsQueuedRequestsAfterSurpriseRemovalAndWritesNothingMore)
{
    Client watcher = host->Connect();
    ASSERT_TRUE(watcher.Subscribe(kAudioInterface));
    Client client = host->Connect();
    uint32_t handle = Open(client);
    std::u16string path = FirstInterface(client);

    ASSERT_TRUE(host->Admin({"surprise-remove", "1"})["ok"]);
    auto removal = watcher.NextInterfaceEvent(seconds(10));
    ASSERT_TRUE(removal);
    EXPECT_FALSE(removal->arrived);
    EXPECT_EQ(removal->path, path);

    json removed = Device(1);
    EXPECT_EQ(removed["state"], "surprise-removed");
    size_t writes = removed["registerWrites"];
    for (ULONG code : {IOCTL_START_STREAMING, IOCTL_STOP_STREAMING, IOCTL_GET_DRIVER_VERSION}) {
        VERSION_RECORD version{};
        auto result = client.DeviceIoControl(handle, code, nullptr, 0, &version, sizeof(version));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, STATUS_DELETE_PENDING) << std::hex << code;
        EXPECT_EQ(result->information, 0u);
    }
    EXPECT_TRUE(host->Admin({"power-cycle", "1"})["ok"] == false);
    EXPECT_EQ(Device(1)["registerWrites"], writes);
    auto reopened = client.CreateHandle(path, kReadWrite);
    ASSERT_TRUE(reopened);
    EXPECT_NE(reopened->status, STATUS_SUCCESS);

    // The device goes with its last handle.
    ASSERT_EQ(client.CloseHandle(handle), STATUS_SUCCESS);
    EXPECT_TRUE(host->Admin({"devices"})["devices"].empty());
}

// A client that streams and holds a wait when the device is surprise-removed: its queued
// requests fail, and neither the removal nor the cleanup of the client, killed afterwards,
// writes anything to the device.
TEST_F(DeviceHost, SurpriseRemovalWhileAClientStreamsAndWaitsWritesNothingMore)
{
    ClientProcess waiter("wait", root.Path());
    ASSERT_EQ(waiter.ReadLine(), "waiting");
    Client client = host->Connect();
    uint32_t handle = Open(client);
    ASSERT_EQ(Statistics(client, handle).streaming, 1);

    ASSERT_TRUE(host->Admin({"surprise-remove", "1"})["ok"]);
    size_t writes = Device(1)["registerWrites"];
    VERSION_RECORD version{};
    auto result = client.DeviceIoControl(handle, IOCTL_GET_DRIVER_VERSION, nullptr, 0, &version, sizeof(version));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, STATUS_DELETE_PENDING);

    waiter.Kill();
    EXPECT_TRUE(WaitUntil([&] { return Device(1)["handles"] == 1; }));
    EXPECT_EQ(Device(1)["registerWrites"], writes);
    ASSERT_EQ(client.CloseHandle(handle), STATUS_SUCCESS);
}

TEST_F(DeviceHost, NotifiesArrivalAndRemovalOfPluggedDevices)
{
    Client watcher = host->Connect();
    ASSERT_TRUE(watcher.Subscribe(kAudioInterface));
    json plugged = host->Admin({"plug", "--preset", "compact", "--serial", "VX000777"});
    ASSERT_TRUE(plugged["ok"]) << plugged;
    EXPECT_EQ(plugged["device"], 2);
    auto arrival = watcher.NextInterfaceEvent(seconds(10));
    ASSERT_TRUE(arrival);
    EXPECT_TRUE(arrival->arrived);
    auto paths = watcher.EnumerateInterfaces(kAudioInterface);
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->size(), 2u);

    ASSERT_TRUE(host->Admin({"unplug", "2"})["ok"]);
    auto removal = watcher.NextInterfaceEvent(seconds(10));
    ASSERT_TRUE(removal);
    EXPECT_FALSE(removal->arrived);
    EXPECT_EQ(removal->path, arrival->path);
}

TEST_F(DeviceHost, AdministersDevices)
{
    // A device with a handle open is neither unplugged nor restarted.
    {
        Client client = host->Connect();
        Open(client);
        json refused = host->Admin({"unplug", "1"});
        EXPECT_FALSE(refused["ok"]);
        EXPECT_NE(refused["error"].get<std::string>().find("open handles"), std::string::npos) << refused;
        EXPECT_FALSE(host->Admin({"restart", "1"})["ok"]);
        EXPECT_TRUE(host->Admin({"power-cycle", "1"})["ok"]);
        EXPECT_EQ(Device(1)["state"], "started");
    }
    EXPECT_TRUE(WaitUntil([&] { return Device(1)["handles"] == 0; }));
    EXPECT_TRUE(host->Admin({"restart", "1"})["ok"]);
    EXPECT_EQ(Device(1)["state"], "started");
    EXPECT_TRUE(host->Admin({"clock-fault", "1", "--skip", "3", "--stall-us", "2000"})["ok"]);
    json missing = host->Admin({"unplug", "9"});
    EXPECT_FALSE(missing["ok"]);
    EXPECT_NE(missing["error"].get<std::string>().find("slot 9"), std::string::npos);
}

TEST_F(DeviceHost, PlugsADeviceFromADescriptionAndNamesTheLineOfOneThatDoesNotParse)
{
    std::filesystem::path good = std::filesystem::path(root.Path()) / "good.toml";
    std::ofstream(good) << "serial = \"VX000042\"\nname = \"Studio B\"\nchannels = [ { rate = 48000, count = 16 } ]\n";
    ASSERT_TRUE(host->Admin({"plug", "--description", good.string()})["ok"]);
    EXPECT_EQ(Device(2)["friendlyName"].get<std::string>().find("Studio B"), 0u) << Device(2);

    std::filesystem::path bad = std::filesystem::path(root.Path()) / "bad.toml";
    std::ofstream(bad) << "serial = \"VX000043\"\nchannels = [ { rate = 47000, count = 16 } ]\n";
    json refused = host->Admin({"plug", "--description", bad.string()});
    EXPECT_FALSE(refused["ok"]);
    EXPECT_NE(refused["error"].get<std::string>().find(bad.string() + ":2:"), std::string::npos) << refused;
    std::ofstream(bad) << "serial = \"VX000043\nname = 3\n";
    refused = host->Admin({"plug", "--description", bad.string()});
    EXPECT_NE(refused["error"].get<std::string>().find(bad.string() + ":1:"), std::string::npos) << refused;
    // An admin client that sends the text itself hears of it as the description's.
    refused = host->Call({{"command", "plug"}, {"description", "serial = \"VX000043\"\nchannels = 4\n"}});
    EXPECT_NE(refused["error"].get<std::string>().find("description:2:"), std::string::npos) << refused;
    EXPECT_TRUE(host->Admin({"status"})["ok"]);
}

TEST_F(DeviceHost, WritesTheDriversEventsAsCsvAndTraceEventJson)
{
    std::string csv = root.Path() + "/events.csv";
    std::string trace = root.Path() + "/events.json";
    ASSERT_TRUE(host->Admin({"trace", "start", "--csv", csv, "--json", trace})["ok"]);
    Client client = host->Connect();
    uint32_t handle = Open(client);
    ASSERT_TRUE(client.DeviceIoControl(handle, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0));
    EXPECT_TRUE(WaitUntil([&] { return Statistics(client, handle).dpcTimestamp != 0; }, seconds(10)));
    ASSERT_TRUE(client.DeviceIoControl(handle, IOCTL_STOP_STREAMING, nullptr, 0, nullptr, 0));
    json stopped = host->Admin({"trace", "stop"});
    ASSERT_TRUE(stopped["ok"]);
    EXPECT_GE(stopped["events"].get<int>(), 2);

    std::ifstream lines(csv);
    std::string header;
    std::getline(lines, header);
    EXPECT_EQ(header, "id,event,timestamp_us,value");
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(first.rfind("3,latency_us,", 0), 0u) << first;
    std::string second;
    std::getline(lines, second);
    EXPECT_EQ(second.rfind("1,bank,", 0), 0u) << second;

    std::ifstream file(trace);
    json document = json::parse(file, nullptr, false);
    ASSERT_FALSE(document.is_discarded());
    ASSERT_GE(document["traceEvents"].size(), 3u);
    EXPECT_EQ(document["traceEvents"][1]["ph"], "C");
    EXPECT_EQ(document["traceEvents"][1]["name"], "latency_us");
    EXPECT_FALSE(host->Admin({"trace", "stop"})["ok"]);
}

TEST_F(DeviceHost, RefusesBadInputWithClearErrorsAndKeepsServing)
{
    Client client = host->Connect();
    uint32_t handle = Open(client);
    Channel &raw = client.RawChannel();
    auto expectError = [&](protocol::ErrorReason reason) {
        Received reply = raw.Receive(seconds(10));
        ASSERT_TRUE(reply.message);
        ASSERT_EQ(reply.message->type, protocol::MessageType::Error);
        auto error = BodyReader(reply.message->body).Read<protocol::ErrorReply>();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->reason, static_cast<uint32_t>(reason));
    };

    // Below the framing: a message too short for a header, and one with a bad magic number.
    ASSERT_EQ(::send(raw.Fd(), "abc", 3, 0), 3);
    expectError(protocol::ErrorReason::Malformed);
    protocol::Header header{0x12345678, protocol::kVersion, 1, 0, 1};
    ASSERT_EQ(::send(raw.Fd(), &header, sizeof(header), 0), static_cast<ssize_t>(sizeof(header)));
    expectError(protocol::ErrorReason::Malformed);
    header = {protocol::kMagic, 99, 1, 0, 1};
    ASSERT_EQ(::send(raw.Fd(), &header, sizeof(header), 0), static_cast<ssize_t>(sizeof(header)));
    expectError(protocol::ErrorReason::BadVersion);
    header = {protocol::kMagic, protocol::kVersion, 1, 40, 1}; // announces more than it carries
    ASSERT_EQ(::send(raw.Fd(), &header, sizeof(header), 0), static_cast<ssize_t>(sizeof(header)));
    expectError(protocol::ErrorReason::Malformed);

    struct Case {
        protocol::MessageType type;
        std::vector<uint8_t> body;
        protocol::ErrorReason reason;
    };
    auto record = [](const auto &value) { return BodyWriter().Add(value).Take(); };
    std::vector<uint8_t> shortIo = record(protocol::IoControlRequest{handle, IOCTL_GET_DRIVER_VERSION, 0, 5, 0, 0});
    const Case cases[] = {
        {static_cast<protocol::MessageType>(77), {}, protocol::ErrorReason::UnknownType},
        {protocol::MessageType::Completion, {}, protocol::ErrorReason::UnknownType},
        {protocol::MessageType::Admin, {}, protocol::ErrorReason::UnknownType},
        {protocol::MessageType::EnumerateInterfaces, {1, 2, 3}, protocol::ErrorReason::Malformed},
        {protocol::MessageType::CreateHandle, record(uint32_t{3}), protocol::ErrorReason::Malformed},
        {protocol::MessageType::CloseHandle, record(protocol::HandleRequest{handle + 100}),
         protocol::ErrorReason::UnknownHandle},
        {protocol::MessageType::DeviceIoControl,
         record(protocol::IoControlRequest{handle + 100, IOCTL_GET_DRIVER_VERSION, 0, 5, 0, 0}),
         protocol::ErrorReason::UnknownHandle},
        {protocol::MessageType::DeviceIoControl, {1, 2}, protocol::ErrorReason::Malformed},
        {protocol::MessageType::DeviceIoControl, shortIo, protocol::ErrorReason::Malformed},
        // A buffer too long for the message, without the memory that carries it.
        {protocol::MessageType::DeviceIoControl,
         record(protocol::IoControlRequest{handle, IOCTL_GET_DRIVER_VERSION, 0, protocol::kMaxInlineData + 1, 0, 0}),
         protocol::ErrorReason::Malformed},
    };
    for (const Case &bad : cases) {
        SCOPED_TRACE(static_cast<int>(bad.type));
        ASSERT_TRUE(raw.Send(bad.type, 7, bad.body));
        expectError(bad.reason);
    }

    // Another connection's handle is not this one's.
    Client other = host->Connect();
    EXPECT_FALSE(other.CloseHandle(handle));
    EXPECT_EQ(other.LastErrorReason(), protocol::ErrorReason::UnknownHandle);

    // The admin side: no JSON, an unknown command, the wrong message type.
    std::string error;
    auto reply = AdminCall(host->Paths(), "not json", error);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("\"ok\":false"), std::string::npos);
    reply = AdminCall(host->Paths(), R"({"command":"explode"})", error);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("unknown command"), std::string::npos);
    EXPECT_NE(host->Cli({"explode"}).exitCode, 0);

    VERSION_RECORD version{};
    auto result = client.DeviceIoControl(handle, IOCTL_GET_DRIVER_VERSION, nullptr, 0, &version, sizeof(version));
    ASSERT_TRUE(result) << client.LastError();
    EXPECT_EQ(result->status, STATUS_SUCCESS);
    EXPECT_TRUE(host->Admin({"status"})["ok"]);
}

TEST_F(DeviceHost, PlugsAndUnplugsFiftyTimesWithoutGrowing)
{
    auto cycle = [&] {
        json plugged = host->Admin({"plug", "--preset", "full", "--serial", "VX000002"});
        ASSERT_TRUE(plugged["ok"]) << plugged;
        ASSERT_TRUE(host->Admin({"unplug", std::to_string(plugged["device"].get<unsigned>())})["ok"]);
    };
    cycle(); // the first plug may allocate what later ones reuse
    // The host closes an administration connection a moment after the tool has gone, so counts
    // are read once that has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t descriptors = OpenDescriptors(host->Pid());
    size_t resident = ResidentKilobytes(host->Pid());
    for (int i = 0; i < 50; ++i) {
        cycle();
    }
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors(host->Pid()) <= descriptors; }, seconds(5)))
        << OpenDescriptors(host->Pid()) << " descriptors open, " << descriptors << " before the cycles";
#if !defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer freed memory sits in quarantine, so resident size says nothing there.
    EXPECT_LT(ResidentKilobytes(host->Pid()), resident + 16 * 1024);
#else
    (void)resident;
#endif
}

TEST(DeviceHostLifetime, RefusesASecondHostAndRecoversFromTerminationAndKilling)
{
    TemporaryRoot root;
    {
        HostProcess first(root);
        ASSERT_TRUE(first.Started()) << first.StartResult().err;
        HostProcess second(root);
        EXPECT_FALSE(second.Started());
        EXPECT_NE(second.StartResult().err.find("already serving"), std::string::npos) << second.StartResult().err;
        ASSERT_TRUE(first.Terminate());
        EXPECT_FALSE(std::filesystem::exists(first.Paths().clientSocket));
        // A clean end: every step reported, and no sanitizer report in the sanitizer build.
        std::ifstream log(first.Paths().log);
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("driver unloaded\ndevice host stopped\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("ERROR:"), std::string::npos) << text;
    }
    {
        HostProcess again(root);
        ASSERT_TRUE(again.Started()) << again.StartResult().err;
        again.Kill();
    }
    HostProcess afterKill(root);
    ASSERT_TRUE(afterKill.Started()) << afterKill.StartResult().err;
    Client client = afterKill.Connect();
    auto paths = client.EnumerateInterfaces(kAudioInterface);
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->size(), 1u);
    EXPECT_EQ(afterKill.Cli({"stop"}).exitCode, 0);
}

TEST(DeviceHostLifetime, PlugsTheMachineDescriptionAndReportsTheLineOfAnError)
{
    TemporaryRoot root;
    std::filesystem::path machine = std::filesystem::path(root.Path()) / "machine.toml";
    std::ofstream(machine) << "[[device]]\nserial = \"VX000010\"\n\n[[device]]\npreset = \"compact\"\n"
                              "serial = \"VX000011\"\n";
    {
        HostProcess host(root, {"--machine", machine.string()});
        ASSERT_TRUE(host.Started()) << host.StartResult().err;
        EXPECT_EQ(host.Admin({"devices"})["devices"].size(), 2u);
    }
    std::ofstream(machine) << "[[device]]\nserial = \"VX000010\"\nvolume = 11\n";
    HostProcess refused(root, {"--machine", machine.string()});
    EXPECT_FALSE(refused.Started());
    EXPECT_NE(refused.StartResult().err.find("machine.toml:3:"), std::string::npos) << refused.StartResult().err;
    EXPECT_NE(refused.StartResult().err.find("volume"), std::string::npos);
}

} // namespace
} // namespace devhost::test
