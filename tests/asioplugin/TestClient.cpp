// Another process of the logon session for the plug-in's tests:
//   host MODULE ERRORS   a host that loads the plug-in from MODULE, with its standard error (where
//                        message boxes go) in the file ERRORS, and takes commands on stdin:
//     init                  a driver object on this thread, initialised: "init 1", or "init 0 TEXT"
//     init-on-thread        the same on a thread that lives on until end-thread
//     init-on-ended-thread  the same on a thread that has ended by the time the answer comes
//     end-thread            the living thread ends: "thread-ended"
//     control-panel         "control-panel CODE" of controlPanel on a new driver object
//     unload                releases the driver objects and unloads the plug-in: "unloaded"
//   write-serial SERIAL                 stores the last used device: "written"
//   write-settings SERIAL CH BS RATE F  stores a device's four settings: "written"
// The host returns from main at the end of its input, the plug-in still loaded unless unloaded.
#include <SettingsStore.h>

#include "support/DriverObject.h"

#include <iasiodrv.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace {

std::u16string Widen(const std::string &text)
{
    return std::u16string(text.begin(), text.end());
}

void Say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Lets the thread of init-on-thread end; static, as the thread may outlive main.
std::binary_semaphore mayEnd{0};

class Host {
public:
    explicit Host(const std::string &module) : module_(LoadLibraryW(Widen(module).c_str())) {}
    // The driver objects go; the plug-in stays loaded until the process ends, unless unloaded.
    ~Host() { ReleaseDrivers(); }

    bool Loaded() const { return module_ != nullptr; }

    IASIO *Create()
    {
        IASIO *driver = CreateDriverObject(module_);
        if (driver != nullptr) {
            drivers_.push_back(driver);
        }
        return driver;
    }

    std::string Init()
    {
        IASIO *driver = Create();
        if (driver == nullptr) {
            return "init failed: no driver object";
        }
        if (driver->init(nullptr) == ASIOTrue) {
            return "init 1";
        }
        char text[128] = {};
        driver->getErrorMessage(text);
        return std::string("init 0 ") + text;
    }

    void ReleaseDrivers()
    {
        for (IASIO *driver : drivers_) {
            driver->Release();
        }
        drivers_.clear();
    }

    void Unload()
    {
        ReleaseDrivers();
        FreeLibrary(module_);
        module_ = nullptr;
    }

private:
    HMODULE module_;
    std::vector<IASIO *> drivers_;
};

int RunHost(const std::string &module, const std::string &errors)
{
    if (std::freopen(errors.c_str(), "w", stderr) == nullptr) {
        std::perror("stderr file");
        return 2;
    }
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    Host host(module);
    if (!host.Loaded()) {
        Say("not loaded: error " + std::to_string(GetLastError()));
        return 1;
    }
    std::thread living;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "init") {
            Say(host.Init());
        } else if (line == "init-on-thread") {
            std::binary_semaphore answered{0};
            std::string answer;
            living = std::thread([&] {
                answer = host.Init();
                answered.release();
                mayEnd.acquire();
            });
            answered.acquire();
            Say(answer);
        } else if (line == "init-on-ended-thread") {
            std::string answer;
            std::thread([&] { answer = host.Init(); }).join();
            Say(answer);
        } else if (line == "end-thread") {
            mayEnd.release();
            living.join();
            Say("thread-ended");
        } else if (line == "control-panel") {
            IASIO *driver = host.Create();
            Say("control-panel " + std::to_string(driver != nullptr ? driver->controlPanel() : 1));
        } else if (line == "unload") {
            host.Unload();
            Say("unloaded");
        } else {
            Say("unknown command " + line);
        }
    }
    if (living.joinable()) {
        // The process exits with the lock's owner still alive, as a host that leaves while a
        // thread of its own runs; the plug-in goes with the process.
        living.detach();
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 3 && arguments[0] == "host") {
        return RunHost(arguments[1], arguments[2]);
    }
    if (arguments.size() == 2 && arguments[0] == "write-serial") {
        WriteLastUsedDeviceSerial(Widen(arguments[1]));
        Say("written");
        return 0;
    }
    if (arguments.size() == 6 && arguments[0] == "write-settings") {
        const DeviceConfiguration::SSettings settings{std::stoi(arguments[2]), std::stoi(arguments[3]),
                                                      static_cast<SampleRate>(std::stoi(arguments[4])),
                                                      static_cast<SampleFormat>(std::stoi(arguments[5]))};
        WriteDeviceSettings(Widen(arguments[1]), settings);
        Say("written");
        return 0;
    }
    std::fprintf(stderr,
                 "usage: %s host MODULE ERRORS | write-serial SERIAL | write-settings SERIAL CH BS RATE FORMAT\n",
                 argv[0]);
    return 2;
}
