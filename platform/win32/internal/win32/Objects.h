// The kernel objects a process reaches by handle, and the seam where each kind of object joins.
//
// Every kind derives from Object; the ones a thread can wait on derive from Waitable and say how
// a wait finds them signalled:
//   - a pollable object (an event backed by an eventfd) gives a descriptor that polls readable
//     while the object may be signalled; waits on any number of such objects block in one ppoll,
//     then TryAcquire decides, so a readable descriptor is only a hint;
//   - an object without a descriptor returns -1 from PollDescriptor and overrides WaitAlone with
//     a wait of its own; it can be waited on alone, not among other objects.
// TryAcquire is what a satisfied wait does to the object (consume an auto-reset event's signal,
// take ownership of a mutex); Restore undoes it when a wait for all objects could not take them
// all. Objects the device host may be handed in a request (an event a driver sets) name their
// kind there and the descriptor that crosses with it.
#pragma once

#include <devhost/Protocol.h>
#include <win32/Deadline.h>

#include <mutex>
#include <optional>

namespace win32 {

class Object {
public:
    virtual ~Object() = default;

    // The object's kind as the device host knows it; none for kinds it does not take (files).
    virtual std::optional<devhost::protocol::ObjectType> HostType() const { return std::nullopt; }
    // The descriptor that stands for the object in the host, owned by the object; -1 for none.
    virtual int HostDescriptor() const { return -1; }

protected:
    Object() = default;
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;
};

// What TryAcquire found.
enum class Acquisition {
    NotSignalled,
    Acquired,
    Abandoned, // acquired, but its previous owner ended without releasing it (a mutex)
};

// How a wait ended.
enum class WaitStatus {
    Signalled,
    Abandoned,
    TimedOut,
    Failed, // the thread's last error says why
};

class Waitable : public Object {
public:
    // Takes the object's signal without blocking, if it is signalled. Any thread may call it at
    // any time, racing with others: exactly one of them gets a signal that one wait consumes.
    virtual Acquisition TryAcquire() = 0;
    // Puts back what a TryAcquire that returned Acquired or Abandoned took.
    virtual void Restore() = 0;
    // Readable (POLLIN) while the object may be signalled; -1 for an object that waits alone.
    virtual int PollDescriptor() const = 0;
    // Blocks until TryAcquire succeeds or `deadline` passes. The default polls PollDescriptor().
    virtual WaitStatus WaitAlone(const Deadline &deadline);
};

// Held while a wait for all objects takes their signals and, when one is missing, restores the
// ones it took, and by anything that clears a signal outside a wait (ResetEvent): so a reset
// never falls between a take and its restore, and the all-or-none wait stays atomic for them.
std::mutex &SignalLock();

} // namespace win32
