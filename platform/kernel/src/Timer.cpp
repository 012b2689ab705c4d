// Framework timers. One clock thread keeps every queued timer in due order and runs the
// callbacks of dispatch-level timers itself, at DISPATCH_LEVEL, as the system's timer DPC
// does; passive-level callbacks go to a worker thread. Standard timers expire on the clock
// tick (15.625 ms), high-resolution ones at their exact due time. Expiring at the due time
// keeps every timer within its tolerable delay; this platform does not coalesce.
#include "BugCheck.h"
#include "Dispatcher.h"
#include "Irql.h"
#include "Object.h"
#include "Verifier.h"

#include <kernel/Caller.h>
#include <kernel/RealTime.h>
#include <kernel/Timers.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

namespace kernel {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::duration kClockTick = std::chrono::microseconds(15625);

class FxTimer;

class TimerService {
public:
    static TimerService &Instance();
    ~TimerService();

    void Register(FxTimer *timer);
    BOOLEAN Start(FxTimer &timer, LONGLONG dueTime);
    BOOLEAN Stop(FxTimer &timer, bool wait);
    // Stops the timer for good: nothing runs once it returns, unless called from the callback.
    void Retire(FxTimer &timer);
    std::vector<TimerState> TimersOf(const FxObject *device);

private:
    TimerService();
    void ClockLoop();
    void WorkerLoop();
    // Runs one expiry of the timer; called without the lock, returns with it released.
    void Expire(FxTimer &timer);
    Clock::time_point OnTick(Clock::time_point due) const;

    std::mutex lock_;
    std::condition_variable changed_;
    std::condition_variable idle_;
    std::condition_variable work_;
    std::vector<FxTimer *> timers_;
    std::deque<FxTimer *> passiveWork_;
    Clock::time_point epoch_ = Clock::now();
    bool stopping_ = false;
    std::thread clock_;
    std::thread worker_;
};

class FxTimer final : public FxObject {
public:
    FxTimer(FxObject *parent, FxObject *device, const WDF_TIMER_CONFIG &config)
        : FxObject(FxType::Timer, parent), device_(device), config_(config)
    {
    }

    FxObject *Device() const { return device_; }
    const WDF_TIMER_CONFIG &Config() const { return config_; }
    bool HighResolution() const { return config_.UseHighResolutionTimer == WdfTrue; }
    // Fixed once the attributes are applied, before the timer can be started.
    bool Passive() const { return passive_; }
    void ResolveExecutionLevel() { passive_ = ExecutionLevel() == WdfExecutionLevelPassive; }

    // Guarded by the service's lock.
    bool queued = false;
    Clock::time_point due{};
    ULONG inFlight = 0;               // expiries handed out whose callback has not returned
    std::thread::id callbackThread{}; // where the callback runs now
    ULONG64 expirations = 0;

    void RunCallback()
    {
        KIRQL expected = Passive() ? PASSIVE_LEVEL : DISPATCH_LEVEL;
        KIRQL previous = expected == DISPATCH_LEVEL ? RaiseIrql(DISPATCH_LEVEL) : KeGetCurrentIrql();
        {
            CallbackSerialization serialization(config_.AutomaticSerialization ? Parent() : nullptr);
            if (config_.EvtTimerFunc != nullptr) {
                config_.EvtTimerFunc(static_cast<WDFTIMER>(Handle()));
            }
        }
        if (KeGetCurrentIrql() != expected) {
            BugCheck("timer %p callback returned at IRQL %u", Handle(), KeGetCurrentIrql());
        }
        LowerIrql(previous);
    }

private:
    ~FxTimer() override = default;

    void OnDelete() override { TimerService::Instance().Retire(*this); }

    FxObject *device_;
    WDF_TIMER_CONFIG config_;
    bool passive_ = false;
};

TimerService &TimerService::Instance()
{
    static TimerService service;
    return service;
}

TimerService::TimerService()
{
    clock_ = std::thread([this] { ClockLoop(); });
    worker_ = std::thread([this] { WorkerLoop(); });
}

TimerService::~TimerService()
{
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
        changed_.notify_all();
        work_.notify_all();
    }
    clock_.join();
    worker_.join();
}

void TimerService::Register(FxTimer *timer)
{
    std::lock_guard lock(lock_);
    timers_.push_back(timer);
}

Clock::time_point TimerService::OnTick(Clock::time_point due) const
{
    auto ticks = (due - epoch_ + kClockTick - Clock::duration(1)) / kClockTick;
    return epoch_ + ticks * kClockTick;
}

BOOLEAN TimerService::Start(FxTimer &timer, LONGLONG dueTime)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = dueTime;
    Deadline deadline = DeadlineFromTimeout(&timeout);
    Clock::time_point due = deadline ? *deadline : Clock::time_point::max();
    if (deadline && !timer.HighResolution()) {
        due = OnTick(due);
    }
    std::lock_guard lock(lock_);
    BOOLEAN wasQueued = timer.queued;
    timer.queued = true;
    timer.due = due;
    changed_.notify_all();
    return wasQueued;
}

BOOLEAN TimerService::Stop(FxTimer &timer, bool wait)
{
    std::unique_lock lock(lock_);
    BOOLEAN wasQueued = timer.queued;
    timer.queued = false;
    changed_.notify_all();
    if (wait) {
        if (timer.inFlight != 0 && timer.callbackThread == std::this_thread::get_id()) {
            BugCheck("WdfTimerStop(%p, TRUE) from the timer's own callback", timer.Handle());
        }
        idle_.wait(lock, [&timer] { return timer.inFlight == 0; });
    }
    return wasQueued;
}

void TimerService::Retire(FxTimer &timer)
{
    std::unique_lock lock(lock_);
    timer.queued = false;
    std::erase(timers_, &timer);
    changed_.notify_all();
    // A callback deleting its own timer, or a deletion at raised IRQL, cannot wait for it.
    bool mayWait = timer.callbackThread != std::this_thread::get_id() && KeGetCurrentIrql() == PASSIVE_LEVEL;
    if (mayWait) {
        idle_.wait(lock, [&timer] { return timer.inFlight == 0; });
    }
}

std::vector<TimerState> TimerService::TimersOf(const FxObject *device)
{
    std::vector<TimerState> states;
    std::lock_guard lock(lock_);
    for (const FxTimer *timer : timers_) {
        if (timer->Device() == device) {
            const WDF_TIMER_CONFIG &config = timer->Config();
            states.push_back(
                {config.Period, config.TolerableDelay, timer->HighResolution(), timer->queued, timer->expirations});
        }
    }
    return states;
}

void TimerService::ClockLoop()
{
    CallerScope system(SystemProcess());
    PromoteCurrentThread(RealTimeClass::Timer, "timer expiry");
    std::unique_lock lock(lock_);
    while (!stopping_) {
        FxTimer *next = nullptr;
        for (FxTimer *timer : timers_) {
            if (timer->queued && (next == nullptr || timer->due < next->due)) {
                next = timer;
            }
        }
        if (next == nullptr) {
            changed_.wait(lock);
            continue;
        }
        Clock::time_point now = Clock::now();
        if (now < next->due) {
            // The timer may be deleted while this waits; only its due time is kept.
            Clock::time_point due = next->due;
            changed_.wait_until(lock, due);
            continue;
        }
        ULONG period = next->Config().Period;
        if (period == 0) {
            next->queued = false;
        } else {
            // A late expiry skips the periods it missed rather than firing them in a burst.
            Clock::duration step = std::chrono::milliseconds(period);
            while (next->due <= now) {
                next->due += step;
            }
            if (!next->HighResolution()) {
                next->due = OnTick(next->due);
            }
        }
        ++next->inFlight;
        next->Reference();
        if (next->Passive()) {
            passiveWork_.push_back(next);
            work_.notify_one();
            continue;
        }
        lock.unlock();
        Expire(*next);
        lock.lock();
    }
}

void TimerService::WorkerLoop()
{
    CallerScope system(SystemProcess());
    std::unique_lock lock(lock_);
    for (;;) {
        work_.wait(lock, [this] { return stopping_ || !passiveWork_.empty(); });
        if (stopping_) {
            return;
        }
        FxTimer *timer = passiveWork_.front();
        passiveWork_.pop_front();
        lock.unlock();
        Expire(*timer);
        lock.lock();
    }
}

void TimerService::Expire(FxTimer &timer)
{
    {
        std::lock_guard lock(lock_);
        timer.callbackThread = std::this_thread::get_id();
    }
    timer.RunCallback();
    {
        std::lock_guard lock(lock_);
        timer.callbackThread = {};
        ++timer.expirations;
        --timer.inFlight;
        idle_.notify_all();
    }
    timer.Dereference();
}

FxTimer *TimerFromHandle(WDFTIMER timer)
{
    return FxObject::FromHandle<FxTimer>(timer, FxType::Timer);
}

FxObject *DeviceAncestor(FxObject *object)
{
    while (object != nullptr && object->Type() != FxType::Device) {
        object = object->Parent();
    }
    return object;
}

} // namespace

std::vector<TimerState> DeviceTimers(WDFDEVICE device)
{
    return TimerService::Instance().TimersOf(FxObject::FromHandle(device));
}

} // namespace kernel

using namespace kernel;

extern "C" NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER *Timer)
{
    if (Config == nullptr || Config->Size != sizeof(WDF_TIMER_CONFIG) || Timer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A timer needs a parent, and the parent a device above it.
    if (Attributes == nullptr || Attributes->ParentObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    FxObject *parent = FxObject::FromHandle(Attributes->ParentObject);
    FxObject *device = DeviceAncestor(parent);
    if (device == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (Config->UseHighResolutionTimer == WdfTrue && Config->TolerableDelay != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *timer = new FxTimer(parent, device, *Config);
    timer->SetCreationSite(__builtin_return_address(0));
    NTSTATUS status = timer->ApplyAttributes(Attributes);
    timer->ResolveExecutionLevel();
    if (NT_SUCCESS(status) && timer->Passive() && Config->Period != 0) {
        // Passive-level timers are one-shot.
        status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status) && Config->AutomaticSerialization && !timer->Passive() &&
        parent->ExecutionLevel() == WdfExecutionLevelPassive) {
        // A dispatch-level callback cannot take a parent's passive-level lock.
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        timer->Delete();
        return status;
    }
    TimerService::Instance().Register(timer);
    *Timer = static_cast<WDFTIMER>(timer->Handle());
    return STATUS_SUCCESS;
}

extern "C" BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        BugCheck("WdfTimerStart at IRQL %u", KeGetCurrentIrql());
    }
    return TimerService::Instance().Start(*TimerFromHandle(Timer), DueTime);
}

extern "C" BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > (Wait ? PASSIVE_LEVEL : DISPATCH_LEVEL)) {
        BugCheck("WdfTimerStop(Wait %s) at IRQL %u%s", Wait ? "TRUE" : "FALSE", irql, verifier::WhileHolding().c_str());
    }
    return TimerService::Instance().Stop(*TimerFromHandle(Timer), Wait != FALSE);
}

extern "C" WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer)
{
    FxObject *parent = TimerFromHandle(Timer)->Parent();
    return parent != nullptr ? parent->Handle() : nullptr;
}
