// Another process of the logon session for the settings and lock tests:
//   lock NAME          try the lock; print "acquired" or "taken"; "release" on stdin lets go
//   thread-lock NAME   a thread takes the lock and ends while owning it; print "thread-ended"
//   static-lock NAME   hold the lock in a function-local static until the process exits
//   global-lock NAME   hold the lock through a process-wide pointer, released at exit
//   module-lock NAME   a module loaded with LoadLibraryW holds it so, as a plug-in does
//   exit-lock NAME     take and release the lock now, and again from a static destructor
//                      (both print "acquired" or "taken" and return from main at end of input)
//   write-serial TEXT  store TEXT as the last used device serial; print "written"
#include <CrossProcessLock.h>
#include <SettingsStore.h>

#include <windows.h>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

std::u16string Widen(const std::string &ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

void Say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The two ways a program keeps its single-instance lock for its whole run: both are released
// by the program's static destruction, which must find the system still there.
std::unique_ptr<CrossProcessLock> processLock;

const CrossProcessLock *StaticLock(const std::u16string &name)
{
    static const std::unique_ptr<CrossProcessLock> lock = TryAcquire(name);
    return lock.get();
}

// Takes the lock once more while the program's statics are destroyed, after the main thread's
// own thread-local objects have gone.
struct LockAtExit {
    std::u16string name;
    ~LockAtExit()
    {
        if (!name.empty()) {
            TryAcquire(name).reset();
        }
    }
} lockAtExit;

// The module stays loaded until the process exits, as hosts leave a plug-in loaded.
bool ModuleLock(const std::u16string &name)
{
    const std::string path = VEXLO_LOADER_TEST_MODULE;
    HMODULE module = LoadLibraryW(std::u16string(path.begin(), path.end()).c_str());
    auto hold = reinterpret_cast<BOOL (*)(const char16_t *)>(
        reinterpret_cast<void *>(GetProcAddress(module, "LoaderTestHoldLock")));
    return hold != nullptr && hold(name.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: %s lock|static-lock|global-lock|module-lock|exit-lock|thread-lock|write-serial ARGUMENT\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::u16string argument = Widen(argv[2]);
    std::string line;
    if (mode == "lock") {
        std::unique_ptr<CrossProcessLock> lock = TryAcquire(argument);
        Say(lock ? "acquired" : "taken");
        while (lock && std::getline(std::cin, line)) {
            if (line == "release") {
                lock.reset();
                Say("released");
            }
        }
        return 0;
    }
    if (mode == "exit-lock") {
        bool held = TryAcquire(argument) != nullptr;
        lockAtExit.name = argument;
        Say(held ? "acquired" : "taken");
        while (std::getline(std::cin, line)) {}
        return 0;
    }
    if (mode == "static-lock" || mode == "global-lock" || mode == "module-lock") {
        bool held = mode == "static-lock"   ? StaticLock(argument) != nullptr
                    : mode == "global-lock" ? (processLock = TryAcquire(argument)) != nullptr
                                            : ModuleLock(argument);
        Say(held ? "acquired" : "taken");
        while (std::getline(std::cin, line)) {}
        return 0;
    }
    if (mode == "thread-lock") {
        std::unique_ptr<CrossProcessLock> lock;
        std::thread([&] { lock = TryAcquire(argument); }).join();
        Say(lock ? "thread-ended" : "taken");
        while (std::getline(std::cin, line)) {}
        // The lock's owner is gone, so it cannot be released; the process ends without trying.
        ::_exit(0);
    }
    if (mode == "write-serial") {
        WriteLastUsedDeviceSerial(argument);
        Say("written");
        return 0;
    }
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
