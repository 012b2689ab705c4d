// The plug-in's per-switch path, measured in a real stream: a device host of the benchmark's
// own, the plug-in loaded as a host loads it, and a host whose buffer switch plays into every
// active output. On the streaming thread it counts, from one buffer switch to the next, every
// heap allocation and every lock taken, leaving out the platform's wait for the driver's signal
// (the plug-in's own path: the answer to the signal, the time information, the sample position a
// host without time information asks for, and the way back to the wait), and times the wake-up
// to the host's callback. Both counts must stay zero; the program says so and fails otherwise.
#include <DeviceHost.h>

#include <SettingsStore.h>

#include <DriverObject.h>
#include <iasiodrv.h>

#include <windows.h>

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *memory, size_t size);
extern "C" void *__libc_memalign(size_t alignment, size_t size);
extern "C" void __libc_free(void *memory);

namespace {

int64_t Now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// What the streaming thread did, counted only there and not inside the platform's wait.
thread_local bool streamingThread = false;
thread_local int inPlatformWait = 0;
thread_local uint64_t allocations = 0;
thread_local uint64_t locks = 0;
thread_local int64_t wokeAt = 0;

inline void CountAllocation()
{
    if (streamingThread && inPlatformWait == 0) {
        ++allocations;
    }
}

inline void CountLock()
{
    if (streamingThread && inPlatformWait == 0) {
        ++locks;
    }
}

// The next definition of `name` (the C library's, the system library's), looked up on first use.
template <typename Function>
Function Next(std::atomic<Function> &cache, const char *name)
{
    Function function = cache.load(std::memory_order_relaxed);
    if (function == nullptr) {
        function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        cache.store(function, std::memory_order_relaxed);
    }
    return function;
}

} // namespace

// The allocation functions every library of the process reaches.
extern "C" void *malloc(size_t size)
{
    CountAllocation();
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    CountAllocation();
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *memory, size_t size)
{
    CountAllocation();
    return __libc_realloc(memory, size);
}

extern "C" int posix_memalign(void **memory, size_t alignment, size_t size)
{
    CountAllocation();
    *memory = __libc_memalign(alignment, size);
    return *memory != nullptr ? 0 : ENOMEM;
}

extern "C" void *aligned_alloc(size_t alignment, size_t size)
{
    CountAllocation();
    return __libc_memalign(alignment, size);
}

extern "C" void free(void *memory)
{
    __libc_free(memory);
}

// The locks: mutexes, read-write locks, spin locks, semaphores, condition waits and futex waits.
#define VEXLO_COUNTED_LOCK(name, signature, arguments)      \
    extern "C" int name signature                           \
    {                                                       \
        static std::atomic<int(*) signature> next{nullptr}; \
        CountLock();                                        \
        return Next(next, #name) arguments;                 \
    }
VEXLO_COUNTED_LOCK(pthread_mutex_lock, (pthread_mutex_t * mutex), (mutex))
VEXLO_COUNTED_LOCK(pthread_mutex_trylock, (pthread_mutex_t * mutex), (mutex))
VEXLO_COUNTED_LOCK(pthread_mutex_timedlock, (pthread_mutex_t * mutex, const timespec *until), (mutex, until))
VEXLO_COUNTED_LOCK(pthread_rwlock_rdlock, (pthread_rwlock_t * lock), (lock))
VEXLO_COUNTED_LOCK(pthread_rwlock_wrlock, (pthread_rwlock_t * lock), (lock))
VEXLO_COUNTED_LOCK(pthread_rwlock_tryrdlock, (pthread_rwlock_t * lock), (lock))
VEXLO_COUNTED_LOCK(pthread_rwlock_trywrlock, (pthread_rwlock_t * lock), (lock))
VEXLO_COUNTED_LOCK(pthread_spin_lock, (pthread_spinlock_t * lock), (lock))
VEXLO_COUNTED_LOCK(pthread_cond_wait, (pthread_cond_t * condition, pthread_mutex_t *mutex), (condition, mutex))
VEXLO_COUNTED_LOCK(pthread_cond_timedwait, (pthread_cond_t * condition, pthread_mutex_t *mutex, const timespec *until),
                   (condition, mutex, until))
VEXLO_COUNTED_LOCK(sem_wait, (sem_t * semaphore), (semaphore))
VEXLO_COUNTED_LOCK(sem_timedwait, (sem_t * semaphore, const timespec *until), (semaphore, until))
#undef VEXLO_COUNTED_LOCK

// Futex waits made through syscall(), as the C++ library's atomic waits make them.
extern "C" long syscall(long number, ...)
{
    static std::atomic<long (*)(long, ...)> next{nullptr};
    va_list list;
    va_start(list, number);
    long arguments[6];
    for (long &argument : arguments) {
        argument = va_arg(list, long);
    }
    va_end(list);
    if (number == SYS_futex) {
        CountLock();
    }
    return Next(next, "syscall")(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
                                 arguments[5]);
}

void *operator new(size_t size)
{
    if (void *memory = malloc(size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void *memory) noexcept
{
    free(memory);
}

void operator delete(void *memory, size_t) noexcept
{
    free(memory);
}

// The platform's wait for the driver's signal, which the plug-in calls once per switch: not the
// plug-in's path, so not counted; its return is the wake-up.
extern "C" DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL all, DWORD milliseconds)
{
    static std::atomic<DWORD(WINAPI *)(DWORD, const HANDLE *, BOOL, DWORD)> next{nullptr};
    ++inPlatformWait;
    const DWORD result = Next(next, "WaitForMultipleObjects")(count, handles, all, milliseconds);
    --inPlatformWait;
    wokeAt = Now();
    return result;
}

namespace {

struct Case {
    const char *name;
    int channels;
    int frames;
    SampleRate rate;
    bool timeInfo; // else plain bufferSwitch, with getSamplePosition at every switch
};

constexpr Case kCases[] = {
    {"time info, 64 channels, 64 frames, 48 kHz", 64, 64, SampleRate::Hz48000, true},
    {"bufferSwitch + getSamplePosition, 256 channels, 32 frames, 48 kHz", 256, 32, SampleRate::Hz48000, false},
    {"time info, 256 channels, 32 frames, 192 kHz", 256, 32, SampleRate::Hz192000, true},
};

constexpr auto kRunFor = std::chrono::seconds(3);
constexpr size_t kMaxSwitches = 1 << 16;

// The benchmark's host: plays a ramp into every active output, and notes what the plug-in did
// since its previous switch.
struct Host {
    IASIO *driver = nullptr;
    std::vector<ASIOBufferInfo> infos;
    int frames = 0;
    bool timeInfo = true;
    std::vector<int64_t> wakeToCallback = std::vector<int64_t>(kMaxSwitches);
    size_t switches = 0; // the streaming thread's
    uint64_t allocationsSeen = 0;
    uint64_t locksSeen = 0;
    uint64_t lastAllocations = 0;
    uint64_t lastLocks = 0;
    std::atomic<size_t> done{0};

    // From one switch's start to the next: the plug-in's way back to its wait, its answer to the
    // signal, and the sample position asked in between; the host's own part allocates nothing
    // and locks nothing.
    void OnSwitch(LONG index)
    {
        const int64_t now = Now();
        if (!streamingThread) {
            streamingThread = true; // counts start with the first switch
        } else if (switches < kMaxSwitches) {
            allocationsSeen += allocations - lastAllocations;
            locksSeen += locks - lastLocks;
            wakeToCallback[switches++] = now - wokeAt;
        }
        lastAllocations = allocations;
        lastLocks = locks;
        if (!timeInfo) {
            ASIOSamples position;
            ASIOTimeStamp time;
            driver->getSamplePosition(&position, &time);
        }
        for (const ASIOBufferInfo &info : infos) {
            if (!info.isInput) {
                auto *half = static_cast<int32_t *>(info.buffers[index]);
                for (int frame = 0; frame < frames; ++frame) {
                    half[frame] = frame << 16;
                }
            }
        }
        done.store(switches, std::memory_order_release);
    }
};

Host *host = nullptr;

void BufferSwitch(LONG index, ASIOBool)
{
    host->OnSwitch(index);
}

ASIOTime *BufferSwitchTimeInfo(ASIOTime *, LONG index, ASIOBool)
{
    host->OnSwitch(index);
    return nullptr;
}

LONG AsioMessage(LONG selector, LONG, void *, double *)
{
    return selector == kAsioSupportsTimeInfo && host->timeInfo ? 1 : 0;
}

void SampleRateDidChange(ASIOSampleRate)
{
}

double Percentile(std::vector<int64_t> values, double fraction)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))]) / 1000.0;
}

// One case; false when the plug-in failed or the counts are not zero.
bool Run(HMODULE plugin, const Case &c)
{
    WriteDeviceSettings(u"VX000001", {c.channels, c.frames, c.rate, SampleFormat::Fixed});
    Host state;
    host = &state;
    state.frames = c.frames;
    state.timeInfo = c.timeInfo;
    state.driver = CreateDriverObject(plugin);
    if (state.driver == nullptr || state.driver->init(nullptr) != ASIOTrue) {
        std::fprintf(stderr, "%s: the plug-in did not initialise\n", c.name);
        return false;
    }
    for (ASIOBool input : {ASIOTrue, ASIOFalse}) {
        for (LONG channel = 0; channel < c.channels; ++channel) {
            state.infos.push_back({input, channel, {nullptr, nullptr}});
        }
    }
    ASIOCallbacks callbacks{BufferSwitch, SampleRateDidChange, AsioMessage, BufferSwitchTimeInfo};
    bool ran = state.driver->createBuffers(state.infos.data(), static_cast<LONG>(state.infos.size()), c.frames,
                                           &callbacks) == ASE_OK &&
               state.driver->start() == ASE_OK;
    if (ran) {
        std::this_thread::sleep_for(kRunFor);
        state.driver->stop();
    }
    state.driver->disposeBuffers();
    state.driver->Release();
    const size_t switches = state.done.load(std::memory_order_acquire);
    if (!ran || switches == 0) {
        std::fprintf(stderr, "%s: the stream did not run\n", c.name);
        return false;
    }
    std::vector<int64_t> latencies(state.wakeToCallback.begin(),
                                   state.wakeToCallback.begin() + static_cast<ptrdiff_t>(switches));
    std::printf("| %s | %zu | %.3f | %.3f | %.2f | %.2f | %.2f |\n", c.name, switches,
                static_cast<double>(state.allocationsSeen) / static_cast<double>(switches),
                static_cast<double>(state.locksSeen) / static_cast<double>(switches), Percentile(latencies, 0.5),
                Percentile(latencies, 0.99), Percentile(latencies, 1.0));
    return state.allocationsSeen == 0 && state.locksSeen == 0;
}

} // namespace

int main()
{
    std::string error;
    std::unique_ptr<latency::DeviceHost> devices = latency::DeviceHost::Start(VEXLO_DEVHOST_PROGRAM, error);
    if (!devices) {
        std::fprintf(stderr, "asioplugin_bench: %s\n", error.c_str());
        return 1;
    }
    ::setenv("VEXLO_MACHINE_ROOT", devices->Root().c_str(), 1);
    const std::string path = VEXLO_ASIO_PLUGIN;
    HMODULE plugin = LoadLibraryW(std::u16string(path.begin(), path.end()).c_str());
    if (plugin == nullptr) {
        std::fprintf(stderr, "asioplugin_bench: %s does not load (error %u)\n", path.c_str(), GetLastError());
        return 1;
    }
    std::printf("Per buffer switch, on the streaming thread, the platform's wait left out; %lld s per case.\n\n",
                static_cast<long long>(kRunFor.count()));
    std::printf("| case | switches | allocations per switch | locks per switch | wake-up to callback p50 us | p99 us | "
                "max us |\n|---|---|---|---|---|---|---|\n");
    bool clean = true;
    for (const Case &c : kCases) {
        clean = Run(plugin, c) && clean;
    }
    FreeLibrary(plugin);
    std::printf("\n%s\n", clean ? "The per-switch path allocated nothing and took no lock."
                                : "FAILED: the per-switch path allocated or took a lock (or a case did not run).");
    return clean ? 0 : 1;
}
