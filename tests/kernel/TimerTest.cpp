#include "TestDriver.h"
#include "WaitUntil.h"

#include <kernel/Timers.h>

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;

// What a timer's callback saw; a held probe keeps the callback spinning, as a DPC may.
struct Probe {
    std::atomic<int> expirations{0};
    std::atomic<KIRQL> irql{0xFF};
    std::atomic<HANDLE> process{nullptr};
    std::atomic<bool> entered{false};
    std::atomic<bool> hold{false};
    std::atomic<bool> queueCallbackInside{false};
    std::atomic<bool> overlapped{false};
};

struct TIMER_PROBE {
    Probe *probe;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TIMER_PROBE, TimerProbe)

VOID EvtProbeTimer(WDFTIMER Timer)
{
    Probe &probe = *TimerProbe(Timer)->probe;
    probe.irql = KeGetCurrentIrql();
    probe.process = PsGetCurrentProcessId();
    probe.entered = true;
    if (probe.queueCallbackInside) {
        probe.overlapped = true;
    }
    auto limit = std::chrono::steady_clock::now() + 5s;
    while (probe.hold && std::chrono::steady_clock::now() < limit) {}
    ++probe.expirations;
}

struct TimerSetup {
    ULONG period = 0;
    WDF_TRI_STATE highResolution = WdfFalse;
    ULONG tolerableDelay = 0;
    BOOLEAN automaticSerialization = TRUE;
    WDF_EXECUTION_LEVEL level = WdfExecutionLevelInheritFromParent;
};

NTSTATUS CreateTimer(WDFOBJECT parent, Probe &probe, const TimerSetup &setup, WDFTIMER *timer)
{
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT_PERIODIC(&config, EvtProbeTimer, static_cast<LONG>(setup.period));
    config.UseHighResolutionTimer = setup.highResolution;
    config.TolerableDelay = setup.tolerableDelay;
    config.AutomaticSerialization = setup.automaticSerialization;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TIMER_PROBE);
    attributes.ParentObject = parent;
    attributes.ExecutionLevel = setup.level;
    NTSTATUS status = WdfTimerCreate(&config, &attributes, timer);
    if (NT_SUCCESS(status)) {
        TimerProbe(*timer)->probe = &probe;
    }
    return status;
}

// The test driver's device, started, as the parent of the timers.
class Timers : public DriverTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(LoadAndStart()); }

    WDFDEVICE Device() const { return node->Device(); }

    WDFTIMER StartedTimer(const TimerSetup &setup, LONGLONG dueTime)
    {
        WDFTIMER timer = nullptr;
        EXPECT_EQ(CreateTimer(Device(), probe, setup, &timer), STATUS_SUCCESS);
        EXPECT_FALSE(WdfTimerStart(timer, dueTime));
        return timer;
    }

    // A member, so that it outlives the timers, which go with the device at tear-down.
    Probe probe;
};

// Timers serialized with a device whose scope is the device.
class SerializedTimers : public Timers {
protected:
    void SetUp() override
    {
        hooks.synchronizationScope = WdfSynchronizationScopeDevice;
        Timers::SetUp();
    }
};

TEST_F(Timers, PeriodicTimerRunsAtDispatchLevelInTheSystemProcessUntilStopped)
{
    WDFTIMER timer = StartedTimer({.period = 2, .highResolution = WdfTrue}, WDF_REL_TIMEOUT_IN_MS(1));
    EXPECT_TRUE(WaitUntil([&] { return probe.expirations >= 3; }));
    EXPECT_EQ(probe.irql.load(), DISPATCH_LEVEL);
    EXPECT_EQ(probe.process.load(), kernel::SystemProcess().ProcessId());

    EXPECT_TRUE(WdfTimerStop(timer, TRUE)) << "a periodic timer stays queued";
    int stoppedAt = probe.expirations;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(probe.expirations.load(), stoppedAt);
    auto timers = kernel::DeviceTimers(Device());
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_FALSE(timers[0].queued);
    EXPECT_EQ(timers[0].expirations, static_cast<ULONG64>(stoppedAt));
}

TEST_F(Timers, OneShotTimerFiresOnceAndLeavesTheQueue)
{
    WDFTIMER timer = StartedTimer({}, WDF_REL_TIMEOUT_IN_MS(5));
    EXPECT_TRUE(WaitUntil([&] { return !kernel::DeviceTimers(Device())[0].queued; }));
    EXPECT_TRUE(WaitUntil([&] { return probe.expirations == 1; }));
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(probe.expirations.load(), 1);
    EXPECT_FALSE(WdfTimerStop(timer, FALSE));
}

TEST_F(Timers, StartAndStopSayWhetherTheTimerWasQueued)
{
    WDFTIMER timer = StartedTimer({}, WDF_REL_TIMEOUT_IN_SEC(10));
    EXPECT_TRUE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_SEC(10)));
    EXPECT_TRUE(WdfTimerStop(timer, FALSE));
    EXPECT_FALSE(WdfTimerStop(timer, FALSE));
    EXPECT_EQ(probe.expirations.load(), 0);
}

TEST_F(Timers, StopWithWaitReturnsOnlyAfterTheRunningCallback)
{
    probe.hold = true;
    WDFTIMER timer = StartedTimer({.highResolution = WdfTrue}, WDF_REL_TIMEOUT_IN_MS(1));
    ASSERT_TRUE(WaitUntil([&] { return probe.entered.load(); }));
    auto stop = std::async(std::launch::async, [&] { return WdfTimerStop(timer, TRUE); });
    EXPECT_EQ(stop.wait_for(30ms), std::future_status::timeout);
    probe.hold = false;
    EXPECT_FALSE(stop.get()) << "the one-shot timer had left the queue";
    EXPECT_EQ(probe.expirations.load(), 1);
}

TEST_F(Timers, PassiveTimerRunsAtPassiveLevel)
{
    StartedTimer({.level = WdfExecutionLevelPassive}, WDF_REL_TIMEOUT_IN_MS(1));
    EXPECT_TRUE(WaitUntil([&] { return probe.expirations == 1; }));
    EXPECT_EQ(probe.irql.load(), PASSIVE_LEVEL);
    EXPECT_EQ(probe.process.load(), kernel::SystemProcess().ProcessId());
}

TEST_F(Timers, CreationChecksParentAndConfiguration)
{
    enum class Parent { NoAttributes, NoParent, Driver, Device, PassiveChild };
    struct Case {
        const char *name;
        Parent parent;
        TimerSetup setup;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"without attributes", Parent::NoAttributes, {}, STATUS_INVALID_PARAMETER},
        {"without a parent", Parent::NoParent, {}, STATUS_INVALID_PARAMETER},
        {"parent outside any device", Parent::Driver, {}, STATUS_INVALID_DEVICE_REQUEST},
        {"standard periodic with a tolerable delay",
         Parent::Device,
         {.period = 500, .tolerableDelay = 100},
         STATUS_SUCCESS},
        {"high resolution", Parent::Device, {.period = 2, .highResolution = WdfTrue}, STATUS_SUCCESS},
        {"high resolution with a tolerable delay",
         Parent::Device,
         {.period = 2, .highResolution = WdfTrue, .tolerableDelay = 1},
         STATUS_INVALID_PARAMETER},
        {"one-shot at passive level", Parent::Device, {.level = WdfExecutionLevelPassive}, STATUS_SUCCESS},
        {"periodic at passive level",
         Parent::Device,
         {.period = 10, .level = WdfExecutionLevelPassive},
         STATUS_INVALID_PARAMETER},
        {"serialized with a passive parent, at passive level", Parent::PassiveChild, {}, STATUS_SUCCESS},
        {"serialized with a passive parent, at dispatch level",
         Parent::PassiveChild,
         {.level = WdfExecutionLevelDispatch},
         STATUS_INVALID_PARAMETER},
        {"unserialized at dispatch level under a passive parent",
         Parent::PassiveChild,
         {.automaticSerialization = FALSE, .level = WdfExecutionLevelDispatch},
         STATUS_SUCCESS},
    };
    WDFCOLLECTION passiveChild;
    WDF_OBJECT_ATTRIBUTES childAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&childAttributes);
    childAttributes.ParentObject = Device();
    childAttributes.ExecutionLevel = WdfExecutionLevelPassive;
    ASSERT_EQ(WdfCollectionCreate(&childAttributes, &passiveChild), STATUS_SUCCESS);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WDFTIMER timer = nullptr;
        NTSTATUS status;
        if (c.parent == Parent::NoAttributes) {
            WDF_TIMER_CONFIG config;
            WDF_TIMER_CONFIG_INIT(&config, EvtProbeTimer);
            status = WdfTimerCreate(&config, WDF_NO_OBJECT_ATTRIBUTES, &timer);
        } else {
            WDFOBJECT parent = c.parent == Parent::Driver         ? WDFOBJECT(WdfGetDriver())
                               : c.parent == Parent::Device       ? WDFOBJECT(Device())
                               : c.parent == Parent::PassiveChild ? WDFOBJECT(passiveChild)
                                                                  : nullptr;
            status = CreateTimer(parent, probe, c.setup, &timer);
        }
        EXPECT_EQ(status, c.status);
        if (NT_SUCCESS(status)) {
            WdfObjectDelete(timer);
        }
    }
}

TEST_F(Timers, TheTimerListShowsEachTimerOfTheDevice)
{
    WDFTIMER slow = nullptr;
    WDFTIMER fast = nullptr;
    ASSERT_EQ(CreateTimer(Device(), probe, {.period = 500, .tolerableDelay = 100}, &slow), STATUS_SUCCESS);
    ASSERT_EQ(CreateTimer(Device(), probe, {.period = 2, .highResolution = WdfTrue}, &fast), STATUS_SUCCESS);
    EXPECT_EQ(WdfTimerGetParentObject(slow), WDFOBJECT(Device()));
    WdfTimerStart(slow, WDF_REL_TIMEOUT_IN_SEC(10));

    auto timers = kernel::DeviceTimers(Device());
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_EQ(timers[0].period, 500u);
    EXPECT_EQ(timers[0].tolerableDelay, 100u);
    EXPECT_FALSE(timers[0].highResolution);
    EXPECT_TRUE(timers[0].queued);
    EXPECT_EQ(timers[1].period, 2u);
    EXPECT_TRUE(timers[1].highResolution);
    EXPECT_FALSE(timers[1].queued);

    WdfObjectDelete(slow);
    EXPECT_EQ(kernel::DeviceTimers(Device()).size(), 1u) << "a deleted timer leaves the list";
}

TEST_F(SerializedTimers, AutomaticSerializationHoldsTheDeviceLockAgainstQueueCallbacks)
{
    std::atomic<KIRQL> queueIrql{0xFF};
    hooks.deviceControl = [&](WDFQUEUE, WDFREQUEST request, ULONG) {
        queueIrql = KeGetCurrentIrql();
        probe.queueCallbackInside = true;
        auto until = std::chrono::steady_clock::now() + 20ms;
        while (std::chrono::steady_clock::now() < until) {}
        probe.queueCallbackInside = false;
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    StartedTimer({.period = 1, .highResolution = WdfTrue}, WDF_REL_TIMEOUT_IN_MS(1));
    auto file = Open(local);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Send(*file, kBufferedCode).status, STATUS_SUCCESS);
    }
    EXPECT_TRUE(WaitUntil([&] { return probe.expirations >= 5; }));
    EXPECT_FALSE(probe.overlapped.load());
    EXPECT_EQ(queueIrql.load(), DISPATCH_LEVEL) << "device scope at dispatch level holds a spin lock";
}

} // namespace
