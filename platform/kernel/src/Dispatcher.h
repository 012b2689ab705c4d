// The dispatcher: signal states and waits of dispatcher objects. One lock orders every state
// change and wait, as the system's dispatcher lock does; a waiting thread sleeps on its own
// condition variable until a signaller satisfies its wait.
#pragma once

#include <ntddk.h>

#include <kernel/Objects.h>

#include <chrono>
#include <optional>

// A thread is a dispatcher object: it is signalled when it ends.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
};

namespace kernel {

// Dispatcher object types, in the header's Type field.
enum DispatcherObjectType : UCHAR {
    kNotificationEventObject = 0,
    kSynchronizationEventObject = 1,
    kThreadObject = 6,
};

// Header.Reserved[0] flag: the event is the KEVENT of a SignalledEvent, and every KeSetEvent on
// it also tells the signal's outside party.
constexpr UCHAR kOutsideSignalFlag = 0x01;

// An event whose signal also reaches an outside party; the KEVENT comes first, so a PKEVENT to
// it is a pointer to the whole.
struct SignalledEvent {
    KEVENT Event;
    OutsideSignal *Outside;
};

// Initializes the event of `signalled` and ties its signals to the outside party.
void InitializeSignalledEvent(SignalledEvent &signalled, EVENT_TYPE type, OutsideSignal &outside);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The deadline of a wait timeout as the kernel's routines take it (100 ns units; negative
// relative, positive absolute system time, NULL none).
Deadline DeadlineFromTimeout(const LARGE_INTEGER *timeout);

void InitializeDispatcherHeader(DISPATCHER_HEADER &header, UCHAR type, LONG signalState);
// Sets the signal state and satisfies the waits it can; returns the previous state.
LONG SignalObject(DISPATCHER_HEADER &header);
// Clears the signal state; returns the previous state.
LONG ResetObject(DISPATCHER_HEADER &header);
LONG ReadObjectState(DISPATCHER_HEADER &header);

// Waits for any or all of the objects until the deadline; STATUS_WAIT_0 + index, STATUS_WAIT_0
// or STATUS_TIMEOUT. `blocks` holds one wait block per object.
NTSTATUS WaitForObjects(ULONG count, DISPATCHER_HEADER *const objects[], WAIT_TYPE type, KWAIT_BLOCK blocks[],
                        const Deadline &deadline);

// The current system time in 100 ns units since 1601, exact.
LONGLONG SystemTimeNow();

} // namespace kernel
