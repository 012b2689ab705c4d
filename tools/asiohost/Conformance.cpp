// What real hosts do wrong, tried one by one against the driver: each case says whether the
// driver held (answered as the interface says and kept working) or what it did instead. A case
// that hangs ends the run after its time-out with that case named.
#include "Commands.h"
#include "Driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asiohost {

namespace {

using namespace std::chrono_literals;

// Under AddressSanitizer freed memory is held in quarantine, so the resident size grows however
// well the driver frees: there only the descriptors are judged.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryJudged = false;
#else
constexpr bool kMemoryJudged = true;
#endif

// The callbacks of the conformance cases: what the driver called, and what a case wants done
// from inside a buffer switch.
struct Calls {
    IASIO *driver = nullptr;
    std::atomic<int> switches{0};
    std::atomic<int> timeInfoSwitches{0};
    std::atomic<int> rateChanges{0};
    std::atomic<int> resets{0};
    std::atomic<bool> stopInsideSwitch{false};
    std::atomic<ASIOError> stopResult{ASE_OK};
    std::atomic<bool> stoppedInside{false};
};

Calls calls;

void CountSwitch()
{
    calls.switches.fetch_add(1);
    if (calls.stopInsideSwitch.exchange(false)) {
        calls.stopResult = calls.driver->stop();
        calls.stoppedInside = true;
    }
}

void OnSwitch(LONG, ASIOBool)
{
    CountSwitch();
}

ASIOTime *OnSwitchTimeInfo(ASIOTime *time, LONG, ASIOBool)
{
    calls.timeInfoSwitches.fetch_add(1);
    CountSwitch();
    return time;
}

void OnRateChange(ASIOSampleRate)
{
    calls.rateChanges.fetch_add(1);
}

LONG OnMessage(LONG selector, LONG value, void *, double *)
{
    if (selector == kAsioSelectorSupported) {
        return value == kAsioResetRequest || value == kAsioSupportsTimeInfo ? 1 : 0;
    }
    if (selector == kAsioResetRequest) {
        calls.resets.fetch_add(1);
        return 1;
    }
    return selector == kAsioSupportsTimeInfo ? 1 : 0;
}

LONG OnMessageWithoutTimeInfo(LONG selector, LONG value, void *message, double *opt)
{
    return selector == kAsioSupportsTimeInfo || (selector == kAsioSelectorSupported && value == kAsioSupportsTimeInfo)
               ? 0
               : OnMessage(selector, value, message, opt);
}

ASIOCallbacks fullCallbacks{OnSwitch, OnRateChange, OnMessage, OnSwitchTimeInfo};
ASIOCallbacks plainCallbacks{OnSwitch, OnRateChange, OnMessageWithoutTimeInfo, nullptr};

struct Verdict {
    bool held;
    std::string detail;
};

Verdict Held(std::string detail = {})
{
    return {true, std::move(detail)};
}

Verdict Failed(std::string detail)
{
    return {false, std::move(detail)};
}

std::string ResultText(ASIOError result)
{
    switch (result) {
    case ASE_OK: return "ASE_OK";
    case ASE_SUCCESS: return "ASE_SUCCESS";
    case ASE_NotPresent: return "ASE_NotPresent";
    case ASE_InvalidParameter: return "ASE_InvalidParameter";
    case ASE_InvalidMode: return "ASE_InvalidMode";
    case ASE_NoClock: return "ASE_NoClock";
    case ASE_NoMemory: return "ASE_NoMemory";
    default: return std::to_string(result);
    }
}

// Buffers for the first `channels` channels of each direction.
struct Buffers {
    std::vector<ASIOBufferInfo> infos;
    explicit Buffers(LONG channels)
    {
        for (ASIOBool input : {ASIOTrue, ASIOFalse}) {
            for (LONG channel = 0; channel < channels; ++channel) {
                infos.push_back(ASIOBufferInfo{input, channel, {nullptr, nullptr}});
            }
        }
    }
    ASIOError Create(IASIO *driver, ASIOCallbacks *callbacks, LONG frames = 256)
    {
        calls.driver = driver;
        return driver->createBuffers(infos.data(), static_cast<LONG>(infos.size()), frames, callbacks);
    }
};

bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

bool SwitchesAdvance(std::chrono::milliseconds limit = 2000ms)
{
    int before = calls.switches.load();
    return WaitFor([&] { return calls.switches.load() >= before + 4; }, limit);
}

class Case {
public:
    Case(const std::string &name, std::function<Verdict(DriverObject &)> run) : name_(name), run_(std::move(run)) {}
    const std::string &Name() const { return name_; }
    Verdict Run(DriverObject &driver) const { return run_(driver); }

private:
    std::string name_;
    std::function<Verdict(DriverObject &)> run_;
};

size_t OpenDescriptors()
{
    size_t count = 0;
    if (DIR *folder = ::opendir("/proc/self/fd")) {
        while (::readdir(folder) != nullptr) {
            ++count;
        }
        ::closedir(folder);
    }
    return count;
}

size_t ResidentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

// The program this host is, run again as another host process: its exit code.
int RunSecondHost(const std::string &driverName)
{
    pid_t child = ::fork();
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        std::vector<std::string> arguments{"/proc/self/exe", "info"};
        if (!driverName.empty()) {
            arguments.insert(arguments.end(), {"--driver", driverName});
        }
        std::vector<char *> argv;
        for (std::string &argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<Case> Cases(const Options &options, int cycles)
{
    return {
        {"init twice",
         [](DriverObject &driver) {
             return driver->init(nullptr) == ASIOTrue ? Held() : Failed("the second init returned ASIOFalse");
         }},
        {"two driver objects in one process",
         [&options](DriverObject &) {
             std::string error;
             int code = 0;
             DriverObject second = OpenDriver(options.driver, error, code);
             return second ? Held() : Failed(error);
         }},
        {"start without buffers",
         [](DriverObject &driver) {
             ASIOError result = driver->start();
             return result != ASE_OK ? Held("refused with " + ResultText(result))
                                     : (driver->stop(), Failed("started a stream without buffers"));
         }},
        {"createBuffers twice",
         [](DriverObject &driver) {
             Buffers first(2);
             Buffers second(2);
             if (ASIOError result = first.Create(driver.get(), &fullCallbacks); result != ASE_OK) {
                 return Failed("the first createBuffers failed with " + ResultText(result));
             }
             ASIOError again = second.Create(driver.get(), &fullCallbacks);
             bool streams = driver->start() == ASE_OK && SwitchesAdvance();
             driver->stop();
             driver->disposeBuffers();
             if (again == ASE_OK) {
                 driver->disposeBuffers();
             }
             return again != ASE_OK && streams
                        ? Held("the second refused with " + ResultText(again) + ", the first streams")
                        : Failed(again == ASE_OK ? "the second createBuffers succeeded too"
                                                 : "the first buffers no longer stream");
         }},
        {"stop inside bufferSwitch",
         [](DriverObject &driver) {
             Buffers buffers(2);
             if (buffers.Create(driver.get(), &fullCallbacks) != ASE_OK || driver->start() != ASE_OK) {
                 return Failed("the stream did not start: " + driver.ErrorMessage());
             }
             calls.stoppedInside = false;
             calls.stopInsideSwitch = true;
             bool returned = WaitFor([] { return calls.stoppedInside.load(); }, 5000ms);
             int after = calls.switches.load();
             std::this_thread::sleep_for(100ms);
             bool quiet = calls.switches.load() <= after + 1;
             driver->stop();
             bool disposed = driver->disposeBuffers() == ASE_OK;
             if (!returned) {
                 return Failed("stop did not return inside the callback");
             }
             return quiet && disposed
                        ? Held("stop returned " + ResultText(calls.stopResult))
                        : Failed(quiet ? "disposeBuffers failed afterwards" : "switches went on after stop");
         }},
        {"setSampleRate while running",
         [](DriverObject &driver) {
             Buffers buffers(2);
             double rate = 0;
             driver->getSampleRate(&rate);
             double other = rate == 48000 ? 44100 : 48000;
             if (driver->canSampleRate(other) != ASE_OK) {
                 return Held("skipped: the device runs only at " + std::to_string(static_cast<long>(rate)) + " Hz");
             }
             calls.rateChanges = 0;
             if (buffers.Create(driver.get(), &fullCallbacks) != ASE_OK || driver->start() != ASE_OK) {
                 return Failed("the stream did not start: " + driver.ErrorMessage());
             }
             ASIOError result = driver->setSampleRate(other);
             bool streams = SwitchesAdvance();
             driver->stop();
             driver->disposeBuffers();
             driver->setSampleRate(rate);
             if (result != ASE_OK) {
                 return Failed("setSampleRate returned " + ResultText(result));
             }
             return streams ? Held(std::to_string(calls.rateChanges.load()) + " rate change announced")
                            : Failed("the stream stopped at the new rate");
         }},
        {"callbacks without bufferSwitchTimeInfo",
         [](DriverObject &driver) {
             Buffers buffers(2);
             calls.timeInfoSwitches = 0;
             if (ASIOError result = buffers.Create(driver.get(), &plainCallbacks); result != ASE_OK) {
                 return Failed("createBuffers refused it with " + ResultText(result));
             }
             bool streams = driver->start() == ASE_OK && SwitchesAdvance();
             driver->stop();
             driver->disposeBuffers();
             return streams && calls.timeInfoSwitches == 0
                        ? Held("bufferSwitch was called")
                        : Failed(streams ? "bufferSwitchTimeInfo was called" : "no buffer switch came");
         }},
        {"release without stop",
         [&options](DriverObject &) {
             std::string error;
             int code = 0;
             {
                 ComApartment apartment;
                 DriverObject other = OpenDriver(options.driver, error, code);
                 if (!other) {
                     return Failed(error);
                 }
                 Buffers buffers(2);
                 if (buffers.Create(other.get(), &fullCallbacks) != ASE_OK || other->start() != ASE_OK ||
                     !SwitchesAdvance()) {
                     return Failed("the stream did not start: " + other.ErrorMessage());
                 }
             } // released while it streams
             int after = calls.switches.load();
             std::this_thread::sleep_for(100ms);
             return calls.switches.load() <= after + 1 ? Held() : Failed("switches went on after the release");
         }},
        {"a second host process while this one runs",
         [&options](DriverObject &) {
             int code = RunSecondHost(options.driver);
             return code == kExitInitFailed ? Held("the second host's init was refused")
                                            : Failed("the second host exited with " + std::to_string(code) +
                                                     " (its init should be refused while this host holds the driver)");
         }},
        {std::to_string(cycles) + " create/start/stop/dispose/release cycles",
         [&options, cycles](DriverObject &) {
             size_t descriptors = 0;
             size_t memory = 0;
             for (int cycle = 0; cycle < cycles; ++cycle) {
                 std::string error;
                 int code = 0;
                 DriverObject driver = OpenDriver(options.driver, error, code);
                 Buffers buffers(8);
                 if (!driver || buffers.Create(driver.get(), &fullCallbacks) != ASE_OK || driver->start() != ASE_OK) {
                     return Failed("cycle " + std::to_string(cycle) + ": " + (driver ? driver.ErrorMessage() : error));
                 }
                 driver->stop();
                 driver->disposeBuffers();
                 driver.Release();
                 if (cycle == 9) {
                     // After the first few, which fill caches and pools once.
                     descriptors = OpenDescriptors();
                     memory = ResidentKilobytes();
                 }
             }
             size_t descriptorsAfter = OpenDescriptors();
             size_t memoryAfter = ResidentKilobytes();
             std::string figures = "descriptors " + std::to_string(descriptors) + " -> " +
                                   std::to_string(descriptorsAfter) + ", resident " + std::to_string(memory) + " -> " +
                                   std::to_string(memoryAfter) + " KB";
             // Memory may move by what the allocator keeps; a leak of a cycle's buffers would be megabytes.
             bool memoryHeld = !kMemoryJudged || memoryAfter <= memory + 4096;
             if (!kMemoryJudged) {
                 figures += " (not judged under AddressSanitizer)";
             }
             return descriptorsAfter <= descriptors && memoryHeld ? Held(figures) : Failed(figures);
         }},
    };
}

} // namespace

int RunConformance(const Options &options)
{
    ComApartment apartment;
    std::string error;
    int code = kExitOk;
    DriverObject driver = OpenDriver(options.driver, error, code);
    if (!driver) {
        std::fprintf(stderr, "vexlo-asiohost: %s\n", error.c_str());
        return code;
    }
    int failures = 0;
    for (const Case &test : Cases(options, options.conformanceCycles)) {
        std::printf("%-48s ", test.Name().c_str());
        std::fflush(stdout);
        // A case that hangs is a failure too; the run cannot go on past it.
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> hold(lock);
            if (!done.wait_for(hold, 60s, [&] { return finished; })) {
                std::printf("FAILED: it did not return within 60 s\n");
                std::fflush(stdout);
                ::_exit(kExitCheckFailed);
            }
        });
        Verdict verdict = test.Run(driver);
        {
            std::lock_guard<std::mutex> hold(lock);
            finished = true;
        }
        done.notify_one();
        watchdog.join();
        std::printf("%s%s%s\n", verdict.held ? "held" : "FAILED", verdict.detail.empty() ? "" : ": ",
                    verdict.detail.c_str());
        failures += verdict.held ? 0 : 1;
    }
    std::printf("%s\n", failures == 0 ? "Every case held." : (std::to_string(failures) + " case(s) failed.").c_str());
    return failures == 0 ? kExitOk : kExitCheckFailed;
}

} // namespace asiohost
