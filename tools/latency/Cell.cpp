#include "Cell.h"

#include "BankMatcher.h"
#include "Clocks.h"
#include "Pattern.h"
#include "ProcessCpu.h"
#include "ThreadPriority.h"

#include <AudioFormat.h>
#include <DeviceDiscovery.h>
#include <DriverClient.h>
#include <devhost/TimingPageFile.h>
#include <wil/resource.h>

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace latency {

namespace {

constexpr size_t kBufferBytes = 16 * 1024;
// The first banks of a stream warm caches and fault in pages; they are not measured.
constexpr std::chrono::milliseconds kWarmUp{250};
constexpr DWORD kBankTimeoutMs = 2000;
// The device host's threads that run the product's interrupt handling (its ISR and DPC).
constexpr char kInterruptThreadName[] = "vexlo-interrupt";
// A processor busier than this over a cell leaves its threads no room for the moments the
// machine stalls: the cell's figures then show the machine's shortage, not the stream.
constexpr double kSustainableShare = 0.9;
// Nor can the stream keep up when its threads wait, ready to run, for a processor this share of
// each bank (on average): what runs on them then is the machine's queue, not the stream.
constexpr double kSustainableWait = 0.1;

// Why the bank events stopped coming, from the driver, which also tells whether its host is there.
std::optional<std::string> WhyTheBanksStopped(HANDLE device)
{
    if (!ReadLoadRegister(device)) {
        const DWORD error = GetLastError();
        return error == ERROR_DEVICE_NOT_CONNECTED
                   ? std::string("the device host has gone (it was stopped or killed)")
                   : "the device no longer answers (error " + std::to_string(error) + "): it was removed";
    }
    if (!GetInterruptStatistics(device)) {
        return std::string("the driver no longer streams: the device was stopped or moved (see the device host's log)");
    }
    return std::nullopt;
}

// What the streaming thread shares with the main thread.
struct Streaming {
    HANDLE device;
    const hardware::TimingPage *page;
    HANDLE events[2];
    std::vector<const uint32_t *> inputs;
    std::vector<uint32_t *> outputs;
    uint32_t rate;
    uint32_t frames;
    int processor; // as CellSettings has it
    uint64_t warmUpBanks;
    uint64_t lastBank;
    uint64_t firstSequence;
    CellResult *result;
    CellProgress *progress;
    uint64_t firstBank = 0;             // the bank that ended the warm-up
    uint64_t endBank = 0;               // the last bank answered
    DeadlineGrid grid{};                // the stream's deadlines, known from the bank that ended the warm-up
    DeadlineSamples wake{};             // deadline to wake-up, per deadline
    std::atomic<bool> measuring{false}; // warm-up over
    std::atomic<bool> done{false};
    int64_t cpuAtStart = 0; // the streaming thread's CPU time when measuring started
    int64_t cpuAtEnd = 0;
    Schedstat statAtStart{}; // its account then, and at the end
    Schedstat statAtEnd{};
};

void Store(std::vector<int64_t> &samples, size_t index, int64_t value)
{
    if (index < samples.size()) {
        samples[index] = value;
    }
}

// The streaming thread: wait, take the time, then look up the bank, check what came back,
// write the next pattern. Nothing here allocates or takes a lock of its own.
void Stream(Streaming &s)
{
    CellResult &result = *s.result;
    result.clientRealTime = PromoteThisThread(kStreamingPriority, "vexlo-stream", result.clientRefusal);
    BankMatcher matcher(s.firstSequence);
    LoopbackLedger ledger;
    size_t recorded = 0;
    uint64_t nextDeadline = 0;
    unsigned timeouts = 0;
    for (;;) {
        const DWORD woken = WaitForMultipleObjects(2, s.events, FALSE, kBankTimeoutMs);
        const int64_t woke = Now();
        if (woken == WAIT_TIMEOUT) {
            const std::optional<std::string> reason = WhyTheBanksStopped(s.device);
            if (reason || ++timeouts == 3) {
                result.error = "no bank event for " + std::to_string((reason ? 1 : 3) * kBankTimeoutMs / 1000) +
                               " s: " +
                               reason.value_or("the driver streams, but the device raised no interrupt "
                                               "(see the device host's log)");
                break;
            }
            continue;
        }
        if (woken != WAIT_OBJECT_0 && woken != WAIT_OBJECT_0 + 1) {
            result.error = "waiting for the bank events failed (error " + std::to_string(GetLastError()) + ")";
            break;
        }
        timeouts = 0;
        const uint32_t parity = woken - WAIT_OBJECT_0;
        std::optional<MatchedBank> match = matcher.Find(*s.page, parity, woke);
        const bool measuring = s.measuring.load(std::memory_order_relaxed);
        if (!match) {
            result.staleWakes += measuring ? 1 : 0;
            continue;
        }
        const hardware::BankTiming &bank = match->bank;
        if (result.clientProcessor < 0 && s.processor != kAnyProcessor) {
            // The host has named its processors by the stream's first bank.
            // Beside the driver's DPC, the client's wake-up is a switch on that processor, not a
            // wake-up across processors (here that halves its CPU at short banks).
            const int processor =
                s.processor == kHostsProcessor ? s.page->Stream().conditions.interruptProcessor : s.processor;
            if (processor >= 0 && BindThisThread(processor)) {
                result.clientProcessor = processor;
            }
        }
        if (!measuring && bank.bankIndex >= s.warmUpBanks) {
            s.firstBank = bank.bankIndex;
            s.grid = DeadlineGrid::Through(s.rate, s.frames, bank.bankIndex, bank.deadlineNs);
            nextDeadline = bank.bankIndex + 1;
            s.cpuAtStart = ThreadCpu();
            s.statAtStart = ThisThreadSchedstat().value_or(Schedstat{});
            s.measuring.store(true, std::memory_order_release);
        } else if (measuring) {
            result.unanswered += match->unanswered;
            result.clockJumps += bank.advanced > 1 ? 1 : 0;
            if (bank.bankIndex >= nextDeadline) {
                // The oldest bank it serves waited longest.
                const int64_t worst = woke - s.grid.Deadline(nextDeadline);
                if (worst > s.progress->worstNs.load(std::memory_order_relaxed)) {
                    s.progress->worstNs.store(worst, std::memory_order_relaxed);
                }
                s.wake.Served(s.grid, nextDeadline, bank.bankIndex, woke);
                nextDeadline = bank.bankIndex + 1;
            }
            Store(result.raise, recorded, bank.raisedNs - bank.deadlineNs);
            Store(result.dma, recorded, bank.transferredNs - bank.wokeNs);
            Store(result.delivery, recorded, woke - bank.raisedNs);
        }
        const size_t half = (bank.counter & 1) * s.frames;
        if (std::optional<uint64_t> expected = ledger.Expected(bank.bankIndex); expected && measuring) {
            ++result.verified;
            if (!MatchesBank(s.inputs, half, s.frames, *expected)) {
                ++result.mismatched;
                s.progress->lateHalves.fetch_add(1, std::memory_order_relaxed);
            }
        }
        WriteBank(s.outputs, half, s.frames, bank.bankIndex);
        ledger.Written(bank.bankIndex);
        s.endBank = bank.bankIndex;
        if (measuring) {
            Store(result.done, recorded, Now() - bank.deadlineNs);
            ++recorded;
            s.progress->answered.store(recorded, std::memory_order_relaxed);
        }
        if (bank.bankIndex >= s.lastBank) {
            break;
        }
    }
    s.cpuAtEnd = ThreadCpu();
    s.statAtEnd = ThisThreadSchedstat().value_or(Schedstat{});
    result.answered = recorded;
    result.wake = s.wake.Take();
    for (std::vector<int64_t> *samples : {&result.raise, &result.dma, &result.delivery, &result.done}) {
        samples->resize(std::min(samples->size(), recorded));
    }
    s.done.store(true, std::memory_order_release);
}

template <typename Sample>
std::vector<Sample *> Channels(const std::vector<void *> &addresses, uint32_t count)
{
    std::vector<Sample *> channels;
    for (uint32_t channel = 0; channel < count && channel < addresses.size(); ++channel) {
        channels.push_back(static_cast<Sample *>(addresses[channel]));
    }
    return channels;
}

struct CpuSample {
    int64_t at;
    std::optional<ProcessCpu> host;
};

CpuSample SampleCpu(pid_t host)
{
    return {Now(), ProcessCpuNanoseconds(host, {hardware::kClockThreadName, kInterruptThreadName})};
}

// Why the cell's figures mean nothing, when a processor its threads ran on was busier than it
// can be over the cell, or all of them together were.
std::string Unsustainable(const CellResult &result)
{
    std::vector<std::pair<int, double>> load;
    auto add = [&](int processor, double share) {
        for (auto &[cpu, sum] : load) {
            if (cpu == processor) {
                sum += share;
                return;
            }
        }
        load.emplace_back(processor, share);
    };
    const double otherHost = std::max(0.0, result.hostCpu - result.hostClockCpu - result.interruptCpu);
    if (result.host.processor >= 0) {
        add(result.host.processor, result.hostClockCpu);
    }
    if (result.host.interruptProcessor >= 0) {
        add(result.host.interruptProcessor, result.interruptCpu);
    }
    if (result.clientProcessor >= 0) {
        add(result.clientProcessor, result.clientCpu);
    }
    char text[200];
    if (result.chainWait > kSustainableWait) {
        const double bankUs = result.settings.frames * 1e6 / result.settings.rate;
        std::snprintf(text, sizeof(text), "the stream's threads waited %.1f us a bank (of %.1f us) for a processor",
                      result.chainWait * bankUs, bankUs);
        return text;
    }
    for (const auto &[processor, share] : load) {
        if (share > kSustainableShare) {
            std::snprintf(text, sizeof(text), "processor %d was %.0f%% busy with the stream's threads", processor,
                          share * 100);
            return text;
        }
    }
    // The processors this process may use (a machine restricted by its affinity counts as small).
    cpu_set_t allowed;
    const long processors =
        sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? CPU_COUNT(&allowed) : ::sysconf(_SC_NPROCESSORS_ONLN);
    const double total =
        result.hostClockCpu + result.interruptCpu + otherHost + result.clientCpu + result.floor.cpu + result.chain.cpu;
    if (processors > 0 && total > kSustainableShare * static_cast<double>(processors)) {
        std::snprintf(text, sizeof(text),
                      "the stream's and the floors' threads needed %.0f%% of a processor, %ld "
                      "processors have %ld%%",
                      total * 100, processors, processors * 100);
        return text;
    }
    for (const double share : {result.hostClockCpu, result.interruptCpu, result.clientCpu}) {
        if (share > kSustainableShare) {
            std::snprintf(text, sizeof(text), "a thread of the stream needed %.0f%% of a processor", share * 100);
            return text;
        }
    }
    return {};
}

double CpuShare(uint64_t before, uint64_t after, int64_t wall)
{
    if (after < before || wall <= 0) {
        return 0;
    }
    return static_cast<double>(after - before) / static_cast<double>(wall);
}

} // namespace

CellResult RunCell(const DeviceHost &host, const HostDevice &device, const CellSettings &settings,
                   CellProgress &progress, const std::function<void()> &tick)
{
    CellResult result;
    result.settings = settings;
    std::string error;
    std::unique_ptr<devhost::TimingPageFile> page =
        device.timingPage ? devhost::TimingPageFile::Open(devhost::HostPaths(host.Root()), device.slot, error)
                          : nullptr;
    if (page == nullptr) {
        result.error =
            device.timingPage ? error : "the device publishes no timing page; use a device host of this build";
        return result;
    }
    DeviceHandle handle = OpenDeviceHandle(device.path);
    if (!handle) {
        result.error = "the device cannot be opened (error " + std::to_string(GetLastError()) + ")";
        return result;
    }
    std::optional<SampleRate> rate = SampleRateFromHz(static_cast<int32_t>(settings.rate));
    if (!rate) {
        result.error = std::to_string(settings.rate) + " Hz is no rate the device runs at";
        return result;
    }
    const DeviceConfiguration::SSettings wanted{static_cast<int32_t>(settings.channels),
                                                static_cast<int32_t>(settings.frames), *rate,
                                                settings.floatSamples ? SampleFormat::Float : SampleFormat::Fixed};
    std::optional<SETTINGS_RECORD> applied;
    if (SetDeviceSettings(handle.get(), wanted)) {
        applied = GetDeviceSettingsRecord(handle.get());
    }
    if (!applied || applied->rateCode != RateCodeOf(*rate) ||
        applied->bufferSizeCode != static_cast<ULONG>(SizeCode(wanted.bufferSize)) ||
        applied->channelCountCode != static_cast<ULONG>(SizeCode(wanted.channelCount))) {
        result.error = "the driver did not take the settings (is another client streaming from this device?)";
        return result;
    }
    std::optional<DeviceConfiguration::SAudioBuffers> buffers = GetAudioBuffers(handle.get());
    if (!buffers) {
        result.error = "the driver did not map the channel buffers (error " + std::to_string(GetLastError()) + ")";
        return result;
    }
    for (void *address : buffers->inputs) {
        std::memset(address, 0, kBufferBytes);
    }
    for (void *address : buffers->outputs) {
        std::memset(address, 0, kBufferBytes);
    }
    wil::UniqueObject even(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    wil::UniqueObject odd(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    SetBufferEvents(handle.get(), even.get(), odd.get());

    const uint64_t banksPerSecond = settings.rate / settings.frames;
    const uint64_t warmUp = banksPerSecond * static_cast<uint64_t>(kWarmUp.count()) / 1000;
    const uint64_t measured =
        std::max<uint64_t>(1, banksPerSecond * static_cast<uint64_t>(settings.duration.count()) / 1000);
    Streaming s{handle.get(),
                &page->Page(),
                {even.get(), odd.get()},
                Channels<const uint32_t>(buffers->inputs, settings.channels),
                Channels<uint32_t>(buffers->outputs, settings.channels),
                settings.rate,
                settings.frames,
                settings.processor,
                warmUp,
                warmUp + measured,
                page->Page().LastSequence() + 1,
                &result,
                &progress};
    // Room for every bank of the window, touched now so that the streaming thread faults in nothing.
    s.wake.Reserve(measured + 16);
    for (std::vector<int64_t> *samples : {&result.raise, &result.dma, &result.delivery, &result.done}) {
        samples->assign(measured + 16, 0);
    }
    // Nor later, once the system has paged something out: a fault on the streaming thread would
    // show as latency of the path being measured.
    if (::mlockall(MCL_CURRENT) != 0) {
        result.memoryLockError = std::strerror(errno);
    }

    if (!StartStreaming(handle.get())) {
        result.error = "the driver did not start the stream (error " + std::to_string(GetLastError()) + ")";
        SetBufferEvents(handle.get(), nullptr, nullptr);
        ReleaseAudioBuffers(handle.get());
        return result;
    }
    std::thread streaming([&s] { Stream(s); });

    CpuSample first{};
    uint64_t firstMissed = 0;
    bool started = false;
    std::unique_ptr<FloorsBeside> floors;
    while (!s.done.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(started ? 500 : 10));
        if (!started && s.measuring.load(std::memory_order_acquire)) {
            started = true;
            floors = std::make_unique<FloorsBeside>(s.grid, measured, page->Page().Stream().conditions,
                                                    result.clientProcessor);
            first = SampleCpu(host.Pid());
            if (std::optional<SInterruptStatistics> statistics = GetInterruptStatistics(handle.get())) {
                firstMissed = statistics->missedInterrupts;
            }
        } else if (started) {
            if (std::optional<SInterruptStatistics> statistics = GetInterruptStatistics(handle.get())) {
                progress.missed.store(statistics->missedInterrupts - firstMissed, std::memory_order_relaxed);
            }
            tick();
        }
    }
    const CpuSample last = SampleCpu(host.Pid());
    streaming.join();
    if (floors != nullptr) {
        floors->Stop(result.floor, result.chain);
    }
    if (std::optional<SInterruptStatistics> statistics = GetInterruptStatistics(handle.get())) {
        result.missedInterrupts = statistics->missedInterrupts - firstMissed;
    }
    result.host = page->Page().Stream().conditions;
    StopStreaming(handle.get());
    SetBufferEvents(handle.get(), nullptr, nullptr);
    ::munlockall();
    ReleaseAudioBuffers(handle.get());

    result.banks = s.measuring.load() ? s.endBank - s.firstBank : 0;
    if (first.host && last.host) {
        result.hostCpu = CpuShare(first.host->total, last.host->total, last.at - first.at);
        result.hostClockCpu = CpuShare(first.host->named[0], last.host->named[0], last.at - first.at);
        result.interruptCpu = CpuShare(first.host->named[1], last.host->named[1], last.at - first.at);
        result.chainWait = CpuShare(first.host->namedWaits[0] + first.host->namedWaits[1],
                                    last.host->namedWaits[0] + last.host->namedWaits[1], last.at - first.at);
    }
    const int64_t audio = static_cast<int64_t>(result.banks) * settings.frames * 1'000'000'000 / settings.rate;
    result.clientCpu = audio > 0 ? static_cast<double>(s.cpuAtEnd - s.cpuAtStart) / static_cast<double>(audio) : 0;
    result.chainWait += CpuShare(s.statAtStart.wait, s.statAtEnd.wait, audio);
    result.unsustainable = Unsustainable(result);
    return result;
}

} // namespace latency
