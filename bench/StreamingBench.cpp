// The per-bank path: the device ends a half-buffer, the interrupt thread runs the ISR and the
// DPC, which sets the bank's event. Measured to the DPC's return with event tracing off and on,
// to the wake-up of a kernel thread waiting on the event, and to the wake-up of a client's
// thread blocked on the eventfd behind a client's event, as the device host sets it, each with
// a count of heap allocations per bank, which must stay zero. The benchmark's thread plays the
// device clock: real-time, on the interrupt processor, with deep idle states held off.
#include <Driver.h>
#include <Tracing.h>
#include <VexloPublic.h>
#include <hardware/SimulatedDevice.h>
#include <kernel/Caller.h>
#include <kernel/DeviceNode.h>
#include <kernel/EventTracing.h>
#include <kernel/FileHandle.h>
#include <kernel/LoadedDriver.h>
#include <kernel/Objects.h>
#include <kernel/RealTime.h>
#include <kernel/Registry.h>
#include <registry/Store.h>
#include <shared/Futex.h>
#include <shared/IdleLatency.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <thread>

namespace {

std::atomic<uint64_t> allocations{0};

int64_t Now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The benchmark's thread as the device's clock thread runs.
class ClockThread {
public:
    ClockThread()
    {
        kernel::PromoteCurrentThread(kernel::RealTimeClass::DeviceClock, "vexlo-bench");
        kernel::BindCurrentThread(kernel::InterruptProcessor());
    }

private:
    shared::IdleLatencyRequest shallowIdle_;
};

// A client's event as the device host makes it: each KeSetEvent adds one to an eventfd.
class EventfdSignal final : public kernel::OutsideSignal {
public:
    explicit EventfdSignal(int fd) : fd_(fd) {}
    void Signalled() noexcept override { (void)::eventfd_write(fd_, 1); }

private:
    int fd_;
};

// A client's streaming thread blocked on one eventfd for both parities: it notes when each
// signal woke it and tells the benchmark's thread, which measures up to that moment.
class ClientThread {
public:
    explicit ClientThread(bool onInterruptProcessor)
        : fd_(::eventfd(0, EFD_CLOEXEC)), thread_([this, onInterruptProcessor] { Run(onInterruptProcessor); })
    {
    }
    ~ClientThread()
    {
        stop_.store(true);
        (void)::eventfd_write(fd_, 1);
        thread_.join();
        ::close(fd_);
    }

    int Descriptor() const { return fd_; }

    // The time of the next wake-up after `served` earlier ones.
    int64_t WaitForWake(uint32_t served)
    {
        while (wakes_.load() == served) {
            shared::FutexWait(wakes_, served, nullptr);
        }
        return wokeAt_.load();
    }
    uint32_t Wakes() const { return wakes_.load(); }

private:
    void Run(bool onInterruptProcessor)
    {
        kernel::PromoteCurrentThread(kernel::RealTimeClass::Streaming, "vexlo-client");
        if (onInterruptProcessor) {
            kernel::BindCurrentThread(kernel::InterruptProcessor());
        }
        eventfd_t value;
        while (::eventfd_read(fd_, &value) == 0 && !stop_.load()) {
            wokeAt_.store(Now());
            wakes_.fetch_add(1);
            shared::FutexWake(wakes_);
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> wokeAt_{0};
    std::atomic<uint32_t> wakes_{0};
    std::thread thread_;
};

// A driver and a device with a manual clock, streaming, in this process.
class Machine {
public:
    Machine()
    {
        char pattern[] = "/tmp/vexlo-bench-XXXXXX";
        root_ = ::mkdtemp(pattern);
        registry_ = std::make_unique<registry::Store>(root_);
        kernel::SetRegistryStore(registry_.get());
        hardware::DeviceDescription description = hardware::DefaultDeviceDescription();
        description.manualClock = true;
        device_ = std::make_unique<hardware::SimulatedDevice>(description);
        kernel::LoadedDriver::Load(DriverEntry, u"VexloThunderboltDriver", driver_);
        node_ = std::make_unique<kernel::DeviceNode>(*driver_, *device_);
        node_->Add();
        node_->Start();
        kernel::FileHandle::Open(*node_, caller_, kernel::kFileReadData | kernel::kFileWriteData, file_);
        SETTINGS_RECORD settings{RateCode48000, 5, 5, 1};
        file_->DeviceIoControl(caller_, IOCTL_SET_SETTINGS, &settings, sizeof(settings), nullptr, 0);
        file_->DeviceIoControl(caller_, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0);
    }

    ~Machine()
    {
        file_->DeviceIoControl(caller_, IOCTL_STOP_STREAMING, nullptr, 0, nullptr, 0);
        file_->Close(caller_);
        node_.reset();
        driver_.reset();
        kernel::SetRegistryStore(nullptr);
        registry_.reset();
        std::filesystem::remove_all(root_);
    }

    // One half-buffer from the device's end to the DPC's return.
    void Bank()
    {
        uint64_t served = node_->DpcsServed();
        device_->StepBank();
        node_->WaitForDpcs(served + 1);
    }

    // Registers two events of this process as the bank events, as a streaming client does.
    void RegisterBankEvents(PKEVENT &even, PKEVENT &odd)
    {
        constexpr ACCESS_MASK kAccess = EVENT_MODIFY_STATE | SYNCHRONIZE;
        HANDLE evenHandle = caller_.CreateEvent(kAccess, &even);
        HANDLE oddHandle = caller_.CreateEvent(kAccess, &odd);
        BANK_EVENTS_RECORD record{reinterpret_cast<ULONG64>(evenHandle), reinterpret_cast<ULONG64>(oddHandle)};
        file_->DeviceIoControl(caller_, IOCTL_SET_BANK_EVENTS, &record, sizeof(record), nullptr, 0);
    }

    // Registers both bank events as one client event whose signal reaches `fd`.
    void RegisterClientEvent(int fd)
    {
        PKEVENT event = kernel::CreateEventObject(SynchronizationEvent, std::make_unique<EventfdSignal>(fd));
        HANDLE handle = caller_.OpenObject(event, EVENT_MODIFY_STATE | SYNCHRONIZE);
        ObDereferenceObject(event);
        BANK_EVENTS_RECORD record{reinterpret_cast<ULONG64>(handle), reinterpret_cast<ULONG64>(handle)};
        file_->DeviceIoControl(caller_, IOCTL_SET_BANK_EVENTS, &record, sizeof(record), nullptr, 0);
    }

    void StepBank() { device_->StepBank(); }

    // One half-buffer from the device's end to the wake-up of a thread waiting on its event.
    void BankToWake(PKEVENT even, PKEVENT odd)
    {
        uint8_t next = static_cast<uint8_t>(device_->BankCounter() + 1);
        device_->StepBank();
        KeWaitForSingleObject((next & 1) != 0 ? odd : even, Executive, KernelMode, FALSE, nullptr);
    }

private:
    std::filesystem::path root_;
    std::unique_ptr<registry::Store> registry_;
    std::unique_ptr<hardware::SimulatedDevice> device_;
    std::unique_ptr<kernel::LoadedDriver> driver_;
    std::unique_ptr<kernel::DeviceNode> node_;
    kernel::LocalProcessCaller caller_;
    std::unique_ptr<kernel::FileHandle> file_;
};

void RunBanks(benchmark::State &state, bool tracing)
{
    ClockThread clock;
    Machine machine;
    std::unique_ptr<kernel::TraceSession> session;
    if (tracing) {
        session = std::make_unique<kernel::TraceSession>([](const kernel::TraceEvent &) {});
        session->EnableProvider(VEXLO_PROVIDER_GUID, 4, VEXLO_KEYWORD_SYSTEM);
    }
    machine.Bank();
    uint64_t before = allocations.load();
    for (auto _ : state) {
        machine.Bank();
    }
    state.counters["allocations_per_bank"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before) / state.iterations());
}

void BankToDpc(benchmark::State &state)
{
    RunBanks(state, false);
}

void BankToDpcWithTracing(benchmark::State &state)
{
    RunBanks(state, true);
}

void BankToEventWakeUp(benchmark::State &state)
{
    ClockThread clock;
    Machine machine;
    PKEVENT even = nullptr;
    PKEVENT odd = nullptr;
    machine.RegisterBankEvents(even, odd);
    machine.BankToWake(even, odd);
    uint64_t before = allocations.load();
    for (auto _ : state) {
        machine.BankToWake(even, odd);
    }
    state.counters["allocations_per_bank"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before) / state.iterations());
}

// Argument 1: the client's thread runs on the interrupt processor too; 0: where the scheduler puts it.
void BankToClientWakeUp(benchmark::State &state)
{
    ClockThread clock;
    Machine machine;
    ClientThread client(state.range(0) != 0);
    machine.RegisterClientEvent(client.Descriptor());
    uint32_t served = client.Wakes();
    machine.StepBank();
    client.WaitForWake(served++);
    uint64_t before = allocations.load();
    for (auto _ : state) {
        const int64_t start = Now();
        machine.StepBank();
        const int64_t woke = client.WaitForWake(served++);
        state.SetIterationTime(static_cast<double>(woke - start) / 1e9);
    }
    state.counters["allocations_per_bank"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before) / state.iterations());
}

BENCHMARK(BankToDpc)->UseRealTime();
BENCHMARK(BankToEventWakeUp)->UseRealTime();
BENCHMARK(BankToDpcWithTracing)->UseRealTime();
BENCHMARK(BankToClientWakeUp)->Arg(1)->Arg(0)->UseManualTime();

} // namespace

// Replacing the global allocation functions pairs malloc with free on purpose; the compiler
// sees only the new/free mismatch of the default pairing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *memory = std::malloc(size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void *memory) noexcept
{
    std::free(memory);
}

void operator delete(void *memory, size_t) noexcept
{
    std::free(memory);
}

#pragma GCC diagnostic pop

BENCHMARK_MAIN();
