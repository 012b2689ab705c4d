// A client process for the end-to-end tests: `devhost_test_client <mode> <machine root>`.
//   stream: opens the first audio interface, starts streaming, prints "streaming", then reads
//           the statistics every 20 ms until it is killed (or 60 s pass);
//   hold:   opens the first audio interface, prints "holding", then waits to be killed;
//   wait:   opens it, starts streaming, turns message delivery on, prints "waiting" and sends a
//           wait for messages that the driver holds until it is killed.
#include "HostProcess.h"

#include <VexloPublic.h>

#include <cstdio>
#include <string>
#include <thread>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: devhost_test_client stream|hold|wait <machine root>\n");
        return 2;
    }
    std::string mode = argv[1];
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
