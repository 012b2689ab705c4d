// The per-bank path: the device ends a half-buffer, the interrupt thread runs the ISR and the
// DPC, which sets the bank's event. Measured to the DPC's return with event tracing off and on,
// and to the wake-up of a thread waiting on the event, each with a count of heap allocations
// per bank, which must stay zero.
#include <Driver.h>
#include <Tracing.h>
#include <VexloPublic.h>
#include <hardware/SimulatedDevice.h>
#include <kernel/Caller.h>
#include <kernel/DeviceNode.h>
#include <kernel/EventTracing.h>
#include <kernel/FileHandle.h>
#include <kernel/LoadedDriver.h>
#include <kernel/Registry.h>
#include <registry/store.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>

namespace {

std::atomic<uint64_t> allocations{0};

// A driver and a device with a manual clock, streaming, in this process.
class Machine {
public:
    Machine()
    {
        char pattern[] = "/tmp/vexlo-bench-XXXXXX";
        root_ = ::mkdtemp(pattern);
        registry_ = std::make_unique<vexlo::registry::Store>(root_);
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

    // One half-buffer from the device's end to the wake-up of a thread waiting on its event.
    void BankToWake(PKEVENT even, PKEVENT odd)
    {
        uint8_t next = static_cast<uint8_t>(device_->BankCounter() + 1);
        device_->StepBank();
        KeWaitForSingleObject((next & 1) != 0 ? odd : even, Executive, KernelMode, FALSE, nullptr);
    }

private:
    std::filesystem::path root_;
    std::unique_ptr<vexlo::registry::Store> registry_;
    std::unique_ptr<hardware::SimulatedDevice> device_;
    std::unique_ptr<kernel::LoadedDriver> driver_;
    std::unique_ptr<kernel::DeviceNode> node_;
    kernel::LocalProcessCaller caller_;
    std::unique_ptr<kernel::FileHandle> file_;
};

void RunBanks(benchmark::State &state, bool tracing)
{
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

BENCHMARK(BankToDpc)->UseRealTime();
BENCHMARK(BankToEventWakeUp)->UseRealTime();
BENCHMARK(BankToDpcWithTracing)->UseRealTime();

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
