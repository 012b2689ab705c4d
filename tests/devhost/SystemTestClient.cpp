// A process of the logon session for the system-service tests: `devhost_system_client <root>`
// reads one command a line from its standard input and answers each with one line.
//   mutex NAME | own NAME     create (own: owned by the main thread if new) -> "ok existed=0|1" or "error N"
//   event NAME MANUAL INITIAL create an event (0/1 flags)                      -> "ok existed=0|1 manual=0|1"
//   acquire NAME MS           acquire on the main thread      -> "acquired" | "abandoned" | "timeout" | "error N"
//   release NAME              -> "released" | "error N"
//   set NAME                  signal the event                -> "set"
//   wait NAME MS              wait for the event, consuming it unless manual-reset -> "signalled" | "timeout"
//   exit
// N is the protocol's SystemStatus number. Objects are named by NAME in the commands that follow.
#include <devhost/SystemClient.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

using devhost::SystemClient;
using devhost::protocol::SystemStatus;
using devhost::protocol::WaitOutcome;

struct Object {
    uint64_t handle = 0;
    bool manualReset = false;
    devhost::UniqueFd event;
};

std::u16string Wide(const std::string &text)
{
    return std::u16string(text.begin(), text.end());
}

std::string Error(SystemStatus status)
{
    return "error " + std::to_string(static_cast<int>(status));
}

std::string Opened(SystemClient::ObjectOpened opened, Object &object, bool event)
{
    if (opened.status != SystemStatus::Ok) {
        return Error(opened.status);
    }
    object.handle = opened.handle;
    object.manualReset = opened.manualReset;
    object.event = std::move(opened.event);
    std::string reply = "ok existed=" + std::to_string(opened.alreadyExisted ? 1 : 0);
    return event ? reply + " manual=" + std::to_string(opened.manualReset ? 1 : 0) : reply;
}

std::string Acquire(SystemClient &system, const Object &object, uint32_t timeoutMs)
{
    SystemClient::Acquired acquired = system.AcquireMutex(object.handle, timeoutMs);
    if (acquired.status != SystemStatus::Ok) {
        return Error(acquired.status);
    }
    switch (acquired.outcome) {
    case WaitOutcome::Acquired: return "acquired";
    case WaitOutcome::Abandoned: return "abandoned";
    case WaitOutcome::TimedOut: return "timeout";
    }
    return "unknown outcome";
}

std::string Wait(const Object &object, int timeoutMs)
{
    pollfd readable{object.event.Get(), POLLIN, 0};
    if (::poll(&readable, 1, timeoutMs) != 1) {
        return "timeout";
    }
    if (!object.manualReset) {
        eventfd_t drained;
        ::eventfd_read(object.event.Get(), &drained);
    }
    return "signalled";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: devhost_system_client <machine root>\n");
        return 2;
    }
    SystemClient system{devhost::HostPaths(argv[1])};
    std::map<std::string, Object> objects;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        std::string name;
        words >> command >> name;
        Object &object = objects[name];
        std::string reply;
        if (command == "mutex" || command == "own") {
            reply = Opened(system.CreateMutex(Wide(name), command == "own"), object, false);
        } else if (command == "event") {
            int manual = 0;
            int initial = 0;
            words >> manual >> initial;
            reply = Opened(system.CreateEvent(Wide(name), manual != 0, initial != 0), object, true);
        } else if (command == "acquire") {
            uint32_t timeoutMs = 0;
            words >> timeoutMs;
            reply = Acquire(system, object, timeoutMs);
        } else if (command == "release") {
            SystemStatus status = system.ReleaseMutex(object.handle);
            reply = status == SystemStatus::Ok ? "released" : Error(status);
        } else if (command == "set") {
            reply = ::eventfd_write(object.event.Get(), 1) == 0 ? "set" : "error writing the eventfd";
        } else if (command == "wait") {
            int timeoutMs = 0;
            words >> timeoutMs;
            reply = Wait(object, timeoutMs);
        } else if (command == "exit") {
            return 0;
        } else {
            reply = "unknown command " + command;
        }
        std::printf("%s\n", reply.c_str());
        std::fflush(stdout);
    }
    return 0;
}
