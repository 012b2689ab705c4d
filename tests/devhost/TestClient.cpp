// A client process for the end-to-end tests: `devhost_test_client <mode> <machine root>`.
//   stream: opens the first audio interface, starts streaming, prints "streaming", then reads
//           the statistics every 20 ms until it is killed (or 60 s pass);
//   hold:   opens the first audio interface, prints "holding", then waits to be killed;
//   wait:   opens it, starts streaming, turns message delivery on, prints "waiting" and sends a
//           wait for messages that the driver holds until it is killed;
//   flood:  connects again and again (at most 1000 times), each connection asking for the
//           interfaces, until the host refuses one; prints "served <connections> refused: <what the
//           host said>" and holds them until it is killed;
//   steady: the well-behaved client beside a fuzzer: opens the first interface, maps its buffers
//           and streams (64 frames per half), prints "streaming", then reads the statistics and
//           the bank every 20 ms and writes and reads back a value under Software\Steady every
//           100 ms; every 500 ms it prints "progress <banks> <registry round trips>". A request
//           that fails, a value that reads back wrong, or no DPC for 5 s (the timestamp of the
//           last one stands still) ends it with "failed: <what>" and exit code 1.
#include "HostProcess.h"

#include <devhost/SystemClient.h>

#include <VexloPublic.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Fail(const std::string &what)
{
    std::printf("failed: %s\n", what.c_str());
    std::fflush(stdout);
    return 1;
}

int Steady(devhost::Client &client, uint32_t handle, const devhost::HostPaths &paths)
{
    SETTINGS_RECORD settings{RateCode48000, 5, 1, 0};
    BUFFER_ADDRESS_TABLE table{};
    auto set = client.DeviceIoControl(handle, IOCTL_SET_SETTINGS, &settings, sizeof(settings), nullptr, 0);
    auto mapped = client.DeviceIoControl(handle, IOCTL_MAP_PLAYBACK_BUFFERS, nullptr, 0, &table, sizeof(table));
    auto started = client.DeviceIoControl(handle, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0);
    if (!set || !mapped || mapped->status != 0 || !started || started->status != 0) {
        return Fail("cannot set up the stream: " + client.LastError());
    }
    devhost::SystemClient system(paths);
    auto key = system.CreateKey(devhost::protocol::kCurrentUser, u"Software\\Steady",
                                devhost::protocol::kKeySetValue | devhost::protocol::kKeyQueryValue);
    if (key.status != devhost::protocol::SystemStatus::Ok) {
        return Fail("cannot create the registry key");
    }
    std::printf("streaming\n");
    std::fflush(stdout);

    // Banks as the 8-bit counter shows them between reads: a lower bound when a read waits long.
    uint64_t banks = 0;
    uint64_t roundTrips = 0;
    UCHAR last = 0;
    LONGLONG lastDpc = 0;
    auto moved = Clock::now();
    auto reported = Clock::now();
    for (uint32_t tick = 0;; ++tick) {
        UCHAR bank = 0;
        INTERRUPT_STATISTICS_RECORD statistics{};
        auto read = client.DeviceIoControl(handle, IOCTL_GET_CURRENT_BANK, nullptr, 0, &bank, sizeof(bank));
        auto counted =
            client.DeviceIoControl(handle, IOCTL_GET_INTERRUPT_STATISTICS, nullptr, 0, &statistics, sizeof(statistics));
        if (!read || read->status != 0 || !counted || counted->status != 0) {
            return Fail("a request on the device failed: " + client.LastError());
        }
        banks += static_cast<UCHAR>(bank - last);
        last = bank;
        // A request may wait in the device's queue behind another client's; a DPC in between
        // shows in its timestamp however long the wait was.
        if (statistics.dpcTimestamp != lastDpc) {
            lastDpc = statistics.dpcTimestamp;
            moved = Clock::now();
        } else if (Clock::now() - moved > std::chrono::seconds(5)) {
            return Fail(std::string("no DPC for 5 s; the driver ") +
                        (statistics.streaming != 0 ? "still has a stream owner" : "has no stream owner any more"));
        }
        // The playback buffers stay the client's to write.
        reinterpret_cast<volatile uint32_t *>(table.address[0])[tick % 1024] = tick;
        if (tick % 5 == 0) {
            uint32_t written = tick;
            auto status =
                system.SetValue(key.key, u"Counter", 4, {reinterpret_cast<const uint8_t *>(&written), sizeof(written)});
            auto value = system.QueryValue(key.key, u"Counter");
            uint32_t seen = 0;
            if (status != devhost::protocol::SystemStatus::Ok || value.status != devhost::protocol::SystemStatus::Ok ||
                value.data.size() != sizeof(seen)) {
                return Fail("a registry round trip failed");
            }
            std::memcpy(&seen, value.data.data(), sizeof(seen));
            if (seen != written) {
                return Fail("the registry gave back " + std::to_string(seen) + " for " + std::to_string(written));
            }
            roundTrips++;
        }
        if (Clock::now() - reported >= std::chrono::milliseconds(500)) {
            std::printf("progress %llu %llu\n", static_cast<unsigned long long>(banks),
                        static_cast<unsigned long long>(roundTrips));
            std::fflush(stdout);
            reported = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int Flood(const devhost::HostPaths &paths)
{
    std::vector<devhost::Client> held;
    std::string refusal = "(none)";
    while (held.size() < 1000) {
        std::string error;
        std::optional<devhost::Client> client = devhost::Client::Connect(paths, error);
        if (!client) {
            return Fail(error);
        }
        if (!client->EnumerateInterfaces(devhost::test::kAudioInterface)) {
            refusal = client->LastError();
            break;
        }
        held.push_back(std::move(*client));
    }
    std::printf("served %zu refused: %s\n", held.size(), refusal.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: devhost_test_client stream|hold|wait|flood|steady <machine root>\n");
        return 2;
    }
    std::string mode = argv[1];
    if (mode == "flood") {
        return Flood(devhost::HostPaths(argv[2]));
    }
    std::string error;
    std::optional<devhost::Client> client = devhost::Client::Connect(devhost::HostPaths(argv[2]), error);
    if (!client) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto paths = client->EnumerateInterfaces(devhost::test::kAudioInterface);
    if (!paths || paths->empty()) {
        std::fprintf(stderr, "no audio interface: %s\n", client->LastError().c_str());
        return 1;
    }
    auto handle = client->CreateHandle(paths->front(), 3);
    if (!handle || handle->status != 0) {
        std::fprintf(stderr, "cannot open the interface\n");
        return 1;
    }
    if (mode == "steady") {
        return Steady(*client, handle->handle, devhost::HostPaths(argv[2]));
    }
    if (mode == "stream" || mode == "wait") {
        auto started = client->DeviceIoControl(handle->handle, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0);
        if (!started || started->status != 0) {
            std::fprintf(stderr, "cannot start streaming\n");
            return 1;
        }
    }
    if (mode == "wait") {
        RECEIVE_FLAG_RECORD receive{1, {}};
        client->DeviceIoControl(handle->handle, IOCTL_SET_MESSAGE_RECEIVE, &receive, sizeof(receive), nullptr, 0);
        std::printf("waiting\n");
        std::fflush(stdout);
        static MESSAGE_BATCH_RECORD batch;
        client->DeviceIoControl(handle->handle, IOCTL_WAIT_MESSAGES, nullptr, 0, &batch, sizeof(batch));
        return 0;
    }
    std::printf("%s\n", mode == "stream" ? "streaming" : "holding");
    std::fflush(stdout);
    for (int i = 0; i < 3000; ++i) {
        if (mode == "stream") {
            INTERRUPT_STATISTICS_RECORD statistics{};
            client->DeviceIoControl(handle->handle, IOCTL_GET_INTERRUPT_STATISTICS, nullptr, 0, &statistics,
                                    sizeof(statistics));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
