// Event objects, waits on dispatcher objects, delays and the system time.
#include "Dispatcher.h"

#include "BugCheck.h"
#include "Irql.h"
#include "Verifier.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kernel {

namespace {

// 100 ns intervals between 1 January 1601 and 1 January 1970.
constexpr LONGLONG kUnixEpochIn100ns = 116444736000000000LL;
// The system clock advances once per timer tick; KeQuerySystemTime reads it at that resolution.
constexpr LONGLONG kClockTickIn100ns = 156250;
// Waits longer than a century are waits without a timeout.
constexpr LONGLONG kLongestWait = 100LL * 365 * 24 * 3600 * 10000000;

static_assert(offsetof(KWAIT_BLOCK, WaitListEntry) == 0, "a wait list entry is its wait block");
static_assert(offsetof(SignalledEvent, Event) == 0, "a signalled event is found from its KEVENT");

struct WaitState {
    std::condition_variable wakeup;
    bool satisfied = false;
    NTSTATUS result = STATUS_TIMEOUT;
    ULONG count = 0;
    KWAIT_BLOCK *blocks = nullptr;
};

// KeSetEvent with Wait TRUE leaves the IRQL raised for the wait that must follow.
struct PendingWait {
    bool pending = false;
    KIRQL previousIrql = PASSIVE_LEVEL;
};

std::mutex dispatcherLock;
thread_local WaitState threadWait;
thread_local PendingWait pendingWait;

void InitializeListHead(LIST_ENTRY &head)
{
    head.Flink = &head;
    head.Blink = &head;
}

void InsertTailList(LIST_ENTRY &head, LIST_ENTRY &entry)
{
    entry.Flink = &head;
    entry.Blink = head.Blink;
    head.Blink->Flink = &entry;
    head.Blink = &entry;
}

void RemoveEntryList(LIST_ENTRY &entry)
{
    entry.Blink->Flink = entry.Flink;
    entry.Flink->Blink = entry.Blink;
    entry.Flink = nullptr;
    entry.Blink = nullptr;
}

// Called under dispatcherLock: a waiter's insertion changes the list head meanwhile.
void CheckInitialized(const DISPATCHER_HEADER &header)
{
    if (header.WaitListHead.Flink == nullptr) {
        BugCheck("dispatcher object %p used before it was initialized", static_cast<const void *>(&header));
    }
}

bool IsSignalled(const DISPATCHER_HEADER &header)
{
    return header.SignalState > 0;
}

// A satisfied wait consumes a synchronization event; notification events and threads stay signalled.
void Consume(DISPATCHER_HEADER &header)
{
    if (header.Type == kSynchronizationEventObject) {
        header.SignalState = 0;
    }
}

DISPATCHER_HEADER &BlockObject(const KWAIT_BLOCK &block)
{
    return *static_cast<DISPATCHER_HEADER *>(block.Object);
}

void Unlink(WaitState &wait)
{
    for (ULONG i = 0; i < wait.count; ++i) {
        RemoveEntryList(wait.blocks[i].WaitListEntry);
    }
}

void Satisfy(WaitState &wait, NTSTATUS result)
{
    Unlink(wait);
    wait.result = result;
    wait.satisfied = true;
    wait.wakeup.notify_one();
}

// A wait for all objects is satisfied only when every one of them is signalled at once.
bool TrySatisfyAll(WaitState &wait)
{
    for (ULONG i = 0; i < wait.count; ++i) {
        if (!IsSignalled(BlockObject(wait.blocks[i]))) {
            return false;
        }
    }
    for (ULONG i = 0; i < wait.count; ++i) {
        Consume(BlockObject(wait.blocks[i]));
    }
    Satisfy(wait, STATUS_WAIT_0);
    return true;
}

// Called with the dispatcher lock held after the object became signalled.
void WakeWaiters(DISPATCHER_HEADER &header)
{
    LIST_ENTRY *head = &header.WaitListHead;
    LIST_ENTRY *entry = head->Flink;
    while (IsSignalled(header) && entry != head) {
        KWAIT_BLOCK *block = reinterpret_cast<KWAIT_BLOCK *>(entry);
        WaitState &wait = *static_cast<WaitState *>(block->Thread);
        bool satisfied;
        if (block->WaitType == WaitAny) {
            Consume(header);
            Satisfy(wait, STATUS_WAIT_0 + block->WaitKey);
            satisfied = true;
        } else {
            satisfied = TrySatisfyAll(wait);
        }
        // A satisfied wait took all its blocks off the lists; start over from the head.
        entry = satisfied ? head->Flink : entry->Flink;
    }
}

void CheckWaitIrql(const LARGE_INTEGER *timeout)
{
    if (pendingWait.pending) {
        pendingWait.pending = false;
        LowerIrql(pendingWait.previousIrql);
    }
    KIRQL irql = KeGetCurrentIrql();
    bool test = timeout != nullptr && timeout->QuadPart == 0;
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && !test)) {
        BugCheck("wait at IRQL %u with a timeout that is not zero: a wait at dispatch level%s", irql,
                 verifier::WhileHolding().c_str());
    }
}

// The type is set at initialization and never changes; whether the object was initialized at all
// is checked under the lock by the operation itself (memory never initialized reads as type 0).
DISPATCHER_HEADER &EventHeader(PRKEVENT event)
{
    DISPATCHER_HEADER &header = event->Header;
    if (header.Type != kNotificationEventObject && header.Type != kSynchronizationEventObject) {
        BugCheck("object %p is not an event", static_cast<void *>(event));
    }
    return header;
}

} // namespace

Deadline DeadlineFromTimeout(const LARGE_INTEGER *timeout)
{
    if (timeout == nullptr) {
        return std::nullopt;
    }
    auto now = std::chrono::steady_clock::now();
    LONGLONG value = timeout->QuadPart;
    if (value < -kLongestWait) {
        return std::nullopt;
    }
    // An absolute time is taken against the clock as the wait starts.
    LONGLONG interval = value < 0 ? -value : value - SystemTimeNow();
    if (interval > kLongestWait) {
        return std::nullopt;
    }
    if (interval <= 0) {
        return now;
    }
    return now + std::chrono::nanoseconds(interval * 100);
}

void InitializeDispatcherHeader(DISPATCHER_HEADER &header, UCHAR type, LONG signalState)
{
    std::lock_guard lock(dispatcherLock);
    header.Type = type;
    header.Reserved[0] = 0;
    header.Reserved[1] = 0;
    header.Reserved[2] = 0;
    header.SignalState = signalState;
    InitializeListHead(header.WaitListHead);
}

LONG SignalObject(DISPATCHER_HEADER &header)
{
    std::lock_guard lock(dispatcherLock);
    CheckInitialized(header);
    LONG previous = header.SignalState;
    header.SignalState = 1;
    WakeWaiters(header);
    return previous;
}

LONG ResetObject(DISPATCHER_HEADER &header)
{
    std::lock_guard lock(dispatcherLock);
    CheckInitialized(header);
    LONG previous = header.SignalState;
    header.SignalState = 0;
    return previous;
}

LONG ReadObjectState(DISPATCHER_HEADER &header)
{
    std::lock_guard lock(dispatcherLock);
    CheckInitialized(header);
    return header.SignalState;
}

NTSTATUS WaitForObjects(ULONG count, DISPATCHER_HEADER *const objects[], WAIT_TYPE type, KWAIT_BLOCK blocks[],
                        const Deadline &deadline)
{
    std::unique_lock lock(dispatcherLock);
    for (ULONG i = 0; i < count; ++i) {
        CheckInitialized(*objects[i]);
        for (ULONG j = 0; type == WaitAll && j < i; ++j) {
            if (objects[j] == objects[i]) {
                BugCheck("object %p appears twice in a wait for all", static_cast<void *>(objects[i]));
            }
        }
    }

    if (type == WaitAny) {
        for (ULONG i = 0; i < count; ++i) {
            if (IsSignalled(*objects[i])) {
                Consume(*objects[i]);
                return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
            }
        }
    } else {
        bool all = true;
        for (ULONG i = 0; i < count; ++i) {
            all = all && IsSignalled(*objects[i]);
        }
        if (all) {
            for (ULONG i = 0; i < count; ++i) {
                Consume(*objects[i]);
            }
            return STATUS_WAIT_0;
        }
    }
    if (deadline && *deadline <= std::chrono::steady_clock::now()) {
        return STATUS_TIMEOUT;
    }

    WaitState &wait = threadWait;
    wait.satisfied = false;
    wait.count = count;
    wait.blocks = blocks;
    for (ULONG i = 0; i < count; ++i) {
        blocks[i] = KWAIT_BLOCK{};
        blocks[i].Object = objects[i];
        blocks[i].Thread = &wait;
        blocks[i].WaitKey = static_cast<USHORT>(i);
        blocks[i].WaitType = static_cast<UCHAR>(type);
        InsertTailList(objects[i]->WaitListHead, blocks[i].WaitListEntry);
    }
    if (deadline) {
        wait.wakeup.wait_until(lock, *deadline, [&wait] { return wait.satisfied; });
    } else {
        wait.wakeup.wait(lock, [&wait] { return wait.satisfied; });
    }
    if (!wait.satisfied) {
        Unlink(wait);
        return STATUS_TIMEOUT;
    }
    return wait.result;
}

void InitializeSignalledEvent(SignalledEvent &signalled, EVENT_TYPE type, OutsideSignal &outside)
{
    KeInitializeEvent(&signalled.Event, type, FALSE);
    signalled.Outside = &outside;
    std::lock_guard lock(dispatcherLock);
    signalled.Event.Header.Reserved[0] = kOutsideSignalFlag;
}

LONGLONG SystemTimeNow()
{
    auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnixEpoch).count() / 100 + kUnixEpochIn100ns;
}

} // namespace kernel

using namespace kernel;

extern "C" VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    InitializeDispatcherHeader(Event->Header,
                               Type == NotificationEvent ? kNotificationEventObject : kSynchronizationEventObject,
                               State ? 1 : 0);
}

extern "C" LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN Wait)
{
    // The priority increment is the scheduler's business; the host's scheduler decides here.
    KIRQL irql = KeGetCurrentIrql();
    if (irql > (Wait ? APC_LEVEL : DISPATCH_LEVEL)) {
        BugCheck("KeSetEvent(Wait %s) at IRQL %u", Wait ? "TRUE" : "FALSE", irql);
    }
    DISPATCHER_HEADER &header = EventHeader(Event);
    LONG previous = SignalObject(header);
    // The flag is set once, before the event is handed out, and never changes after.
    if ((header.Reserved[0] & kOutsideSignalFlag) != 0) {
        reinterpret_cast<SignalledEvent *>(Event)->Outside->Signalled();
    }
    if (Wait) {
        pendingWait = {true, RaiseIrql(DISPATCH_LEVEL)};
    }
    return previous;
}

extern "C" VOID KeClearEvent(PRKEVENT Event)
{
    ResetObject(EventHeader(Event));
}

extern "C" LONG KeResetEvent(PRKEVENT Event)
{
    return ResetObject(EventHeader(Event));
}

extern "C" LONG KeReadStateEvent(PRKEVENT Event)
{
    return ReadObjectState(EventHeader(Event));
}

extern "C" NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                          BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    return KeWaitForMultipleObjects(1, &Object, WaitAny, WaitReason, WaitMode, Alertable, Timeout, nullptr);
}

extern "C" NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON,
                                             KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout,
                                             PKWAIT_BLOCK WaitBlockArray)
{
    thread_local KWAIT_BLOCK threadBlocks[THREAD_WAIT_OBJECTS];

    CheckWaitIrql(Timeout);
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS) {
        BugCheck("wait for %u objects", Count);
    }
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr) {
        BugCheck("wait for %u objects without a wait block array", Count);
    }
    if (WaitType != WaitAll && WaitType != WaitAny) {
        BugCheck("wait type %d", static_cast<int>(WaitType));
    }
    DISPATCHER_HEADER *objects[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < Count; ++i) {
        objects[i] = static_cast<DISPATCHER_HEADER *>(Object[i]);
    }
    KWAIT_BLOCK *blocks = WaitBlockArray != nullptr ? WaitBlockArray : threadBlocks;
    return WaitForObjects(Count, objects, WaitType, blocks, DeadlineFromTimeout(Timeout));
}

extern "C" NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval)
{
    verifier::CheckMayBlock("KeDelayExecutionThread");
    if (Interval == nullptr) {
        BugCheck("KeDelayExecutionThread without an interval");
    }
    Deadline deadline = DeadlineFromTimeout(Interval);
    if (!deadline) {
        BugCheck("KeDelayExecutionThread for %lld", static_cast<long long>(Interval->QuadPart));
    }
    std::this_thread::sleep_until(*deadline);
    return STATUS_SUCCESS;
}

extern "C" VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    LONGLONG now = SystemTimeNow();
    CurrentTime->QuadPart = now - now % kClockTickIn100ns;
}

extern "C" VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime)
{
    CurrentTime->QuadPart = SystemTimeNow();
}
