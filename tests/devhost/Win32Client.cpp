// A client process that reaches the device through the Win32 layer only, as the plug-in does:
// `devhost_win32_client`, for the machine root of VEXLO_MACHINE_ROOT, driven by one command per
// line on standard input:
//   open    CreateFileW on the first interface SetupAPI lists, twice: "opened" or "failed <error>"
//   ioctl   DeviceIoControl(IOCTL_GET_DRIVER_VERSION) on the first handle: "ok" or "error <error>"
//   wait    turns message delivery on for the second handle and holds IOCTL_WAIT_MESSAGES on it
//           from a thread, which prints "wait error <error>" or "wait ok" when it ends
//   close   CloseHandle on both: "closed"
// <error> is GetLastError() as a decimal number.
#include <DeviceDiscovery.h>

#include <VexloPublic.h>
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex printLock;

void Say(const std::string &line)
{
    std::lock_guard<std::mutex> hold(printLock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

HANDLE OpenFirst()
{
    std::vector<std::u16string> paths = EnumerateDevicePaths();
    if (paths.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(paths.front().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

} // namespace

int main()
{
    HANDLE first = INVALID_HANDLE_VALUE;
    HANDLE second = INVALID_HANDLE_VALUE;
    std::thread waiter;
    for (std::string command; std::getline(std::cin, command);) {
        if (command == "open") {
            first = OpenFirst();
            second = first != INVALID_HANDLE_VALUE ? OpenFirst() : INVALID_HANDLE_VALUE;
            Say(second != INVALID_HANDLE_VALUE ? "opened" : "failed " + std::to_string(GetLastError()));
        } else if (command == "ioctl") {
            VERSION_RECORD version{};
            DWORD returned = 0;
            BOOL done = DeviceIoControl(first, IOCTL_GET_DRIVER_VERSION, nullptr, 0, &version, sizeof(version),
                                        &returned, nullptr);
            Say(done ? "ok" : "error " + std::to_string(GetLastError()));
        } else if (command == "wait") {
            RECEIVE_FLAG_RECORD receive{1, {}};
            DWORD returned = 0;
            DeviceIoControl(second, IOCTL_SET_MESSAGE_RECEIVE, &receive, sizeof(receive), nullptr, 0, &returned,
                            nullptr);
            waiter = std::thread([second] {
                auto batch = std::make_unique<MESSAGE_BATCH_RECORD>();
                DWORD bytes = 0;
                BOOL done = DeviceIoControl(second, IOCTL_WAIT_MESSAGES, nullptr, 0, batch.get(), sizeof(*batch),
                                            &bytes, nullptr);
                Say(done ? "wait ok" : "wait error " + std::to_string(GetLastError()));
            });
        } else if (command == "close") {
            if (waiter.joinable()) {
                waiter.join();
            }
            CloseHandle(first);
            CloseHandle(second);
            first = second = INVALID_HANDLE_VALUE;
            Say("closed");
        } else {
            Say("failed unknown command " + command);
        }
    }
    if (waiter.joinable()) {
        waiter.join();
    }
    return 0;
}
