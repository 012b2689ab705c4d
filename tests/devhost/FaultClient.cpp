// A client process for the fault-injection tests: `devhost_fault_client <machine root>`, driven
// by one command per line on standard input, with one line back for each:
//   stream N   opens interface N (in plug order) on two connections; on the first it maps the
//              playback and record buffers, registers two bank events and streams until an event
//              is set; on the second it holds a wait for messages, whose end it reports at once
//              as "held 0x<status>". Replies "streaming".
//   touch      writes and reads back every mapped buffer: "touched <buffers>". Mapped memory stays
//              the process's own whatever becomes of the device.
//   close      closes both handles (the host unmaps the buffers as it cleans up) and counts what
//              this process still maps of the machine's memory: "closed <mappings left>".
// `devhost_fault_client <machine root> reopen SERIAL` instead opens and closes every interface
// again and again until killed, printing "opened <path>" each time it opens a new interface of
// the device with that serial.
// A failure prints "failed: <what>".
#include "HostProcess.h"

#include <VexloPublic.h>
#include <kernel/PhysicalMemory.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using devhost::Client;
using devhost::HostPaths;
using devhost::UniqueFd;

constexpr uint64_t kEvenEvent = 0x1C4;
constexpr uint64_t kOddEvent = 0x1C8;
constexpr uint32_t kEventAccess = 0x00100002; // EVENT_MODIFY_STATE | SYNCHRONIZE
constexpr uint32_t kReadWrite = 3;

std::mutex printLock;

void Say(const std::string &line)
{
    std::lock_guard<std::mutex> hold(printLock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Hex(int32_t status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

bool Succeeded(const std::optional<Client::IoResult> &result)
{
    return result && result->status == 0;
}

// This process's mappings of the machine's memory, as /proc/self/maps shows them.
size_t MachineMemoryMappings()
{
    std::ifstream maps("/proc/self/maps");
    size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find(std::string("/memfd:") + kernel::kPhysicalMemoryName) != std::string::npos) {
            count++;
        }
    }
    return count;
}

class Streamer {
public:
    explicit Streamer(HostPaths paths) : paths_(std::move(paths)) {}
    ~Streamer() { EndWait(); }

    std::string Stream(size_t index)
    {
        std::string error;
        std::optional<Client> stream = Client::Connect(paths_, error);
        std::optional<Client> wait = Client::Connect(paths_, error);
        if (!stream || !wait) {
            return "failed: " + error;
        }
        stream_ = std::make_unique<Client>(std::move(*stream));
        wait_ = std::make_unique<Client>(std::move(*wait));
        auto paths = stream_->EnumerateInterfaces(devhost::test::kAudioInterface);
        if (!paths || paths->size() <= index) {
            return "failed: no interface " + std::to_string(index);
        }
        auto streamHandle = stream_->CreateHandle((*paths)[index], kReadWrite);
        auto waitHandle = wait_->CreateHandle((*paths)[index], kReadWrite);
        if (!streamHandle || streamHandle->status != 0 || !waitHandle || waitHandle->status != 0) {
            return "failed: cannot open the interface";
        }
        streamHandle_ = streamHandle->handle;
        waitHandle_ = waitHandle->handle;

        SETTINGS_RECORD settings{RateCode48000, 5, 1, 0};
        even_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        odd_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        stream_->RegisterObject(kEvenEvent, devhost::protocol::ObjectType::Event, kEventAccess, even_.Get());
        stream_->RegisterObject(kOddEvent, devhost::protocol::ObjectType::Event, kEventAccess, odd_.Get());
        BANK_EVENTS_RECORD events{kEvenEvent, kOddEvent};
        if (!Succeeded(
                stream_->DeviceIoControl(streamHandle_, IOCTL_SET_SETTINGS, &settings, sizeof(settings), nullptr, 0)) ||
            !Succeeded(stream_->DeviceIoControl(streamHandle_, IOCTL_MAP_PLAYBACK_BUFFERS, nullptr, 0, &playback_,
                                                sizeof(playback_))) ||
            !Succeeded(stream_->DeviceIoControl(streamHandle_, IOCTL_MAP_RECORD_BUFFERS, nullptr, 0, &record_,
                                                sizeof(record_))) ||
            !Succeeded(
                stream_->DeviceIoControl(streamHandle_, IOCTL_SET_BANK_EVENTS, &events, sizeof(events), nullptr, 0)) ||
            !Succeeded(stream_->DeviceIoControl(streamHandle_, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0))) {
            return "failed: cannot set up the stream: " + stream_->LastError();
        }
        pollfd set[2] = {{even_.Get(), POLLIN, 0}, {odd_.Get(), POLLIN, 0}};
        if (::poll(set, 2, 10000) <= 0) {
            return "failed: no bank event was set";
        }

        RECEIVE_FLAG_RECORD receive{1, {}};
        if (!Succeeded(wait_->DeviceIoControl(waitHandle_, IOCTL_SET_MESSAGE_RECEIVE, &receive, sizeof(receive),
                                              nullptr, 0))) {
            return "failed: cannot turn message delivery on";
        }
        waiter_ = std::thread([this] {
            auto batch = std::make_unique<MESSAGE_BATCH_RECORD>();
            auto held =
                wait_->DeviceIoControl(waitHandle_, IOCTL_WAIT_MESSAGES, nullptr, 0, batch.get(), sizeof(*batch));
            Say(held ? "held " + Hex(held->status) : "held lost: " + wait_->LastError());
        });
        return "streaming";
    }

    std::string Touch()
    {
        size_t touched = 0;
        for (const BUFFER_ADDRESS_TABLE *table : {&playback_, &record_}) {
            for (ULONG64 address : table->address) {
                if (address == 0) {
                    continue;
                }
                auto *words = reinterpret_cast<volatile uint32_t *>(address);
                const size_t last = VEXLO_CHANNEL_BUFFER_SIZE / sizeof(uint32_t) - 1;
                words[0] = 0x5A5A0000u + static_cast<uint32_t>(touched);
                words[last] = 0xA5A50000u + static_cast<uint32_t>(touched);
                if (words[0] != 0x5A5A0000u + touched || words[last] != 0xA5A50000u + touched) {
                    return "failed: buffer " + std::to_string(touched) + " did not keep what was written";
                }
                touched++;
            }
        }
        return "touched " + std::to_string(touched);
    }

    std::string Close()
    {
        if (!stream_) {
            return "failed: nothing to close";
        }
        auto closed = stream_->CloseHandle(streamHandle_);
        EndWait();
        size_t left = MachineMemoryMappings();
        stream_.reset();
        wait_.reset();
        if (!closed || *closed != 0) {
            return "failed: the close failed";
        }
        return "closed " + std::to_string(left);
    }

private:
    // Ends the connection that holds the wait, which the host cleans up, and the waiting thread.
    void EndWait()
    {
        if (waiter_.joinable()) {
            wait_->RawChannel().Shutdown();
            waiter_.join();
        }
    }

    HostPaths paths_;
    std::unique_ptr<Client> stream_;
    std::unique_ptr<Client> wait_;
    uint32_t streamHandle_ = 0;
    uint32_t waitHandle_ = 0;
    UniqueFd even_;
    UniqueFd odd_;
    BUFFER_ADDRESS_TABLE playback_{};
    BUFFER_ADDRESS_TABLE record_{};
    std::thread waiter_;
};

int Reopen(const HostPaths &paths, const std::string &serial)
{
    std::string error;
    std::optional<Client> client = Client::Connect(paths, error);
    if (!client) {
        Say("failed: " + error);
        return 1;
    }
    std::u16string last;
    for (;;) {
        auto interfaces = client->EnumerateInterfaces(devhost::test::kAudioInterface);
        if (!interfaces) {
            Say("failed: " + client->LastError());
            return 1;
        }
        for (const std::u16string &path : *interfaces) {
            // Opens fail while the device goes; that is what is being tried.
            auto handle = client->CreateHandle(path, kReadWrite);
            if (!handle || handle->status != 0) {
                continue;
            }
            DEVICE_INFO_RECORD info{};
            auto read = client->DeviceIoControl(handle->handle, IOCTL_GET_DEVICE_INFO, nullptr, 0, &info, sizeof(info));
            client->CloseHandle(handle->handle);
            if (Succeeded(read) && std::string(info.serialNumber, strnlen(info.serialNumber, 32)) == serial &&
                path != last) {
                last = path;
                Say("opened " + std::string(path.begin(), path.end()));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::string(argv[2]) == "reopen") {
        return Reopen(HostPaths(argv[1]), argv[3]);
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: devhost_fault_client <machine root> [reopen SERIAL]\n");
        return 2;
    }
    std::optional<Streamer> streamer;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "stream") {
            size_t index = 0;
            words >> index;
            streamer.emplace(HostPaths(argv[1]));
            Say(streamer->Stream(index));
        } else if (command == "touch" && streamer) {
            Say(streamer->Touch());
        } else if (command == "close" && streamer) {
            Say(streamer->Close());
            streamer.reset();
        } else {
            Say("failed: unknown command " + line);
        }
    }
    return 0;
}
