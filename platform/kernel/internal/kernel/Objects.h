// Kernel objects that processes hold by handle: event objects, whose body is a KEVENT, and a
// process's handle table. Hosts make event objects for their clients' events, and tests watch an
// object's references to see who still holds it.
#pragma once

#include <ntddk.h>

#include <map>
#include <memory>
#include <mutex>

namespace kernel {

// The party outside the kernel that learns of every KeSetEvent on an event object (a client's
// eventfd). Called on the setting thread, at its IRQL (dispatch level from a DPC), so it neither
// blocks nor allocates.
class OutsideSignal {
public:
    virtual ~OutsideSignal() = default;
    virtual void Signalled() noexcept = 0;
};

// A new event object, not signalled, with the creator's reference; the object owns `outside`.
PKEVENT CreateEventObject(EVENT_TYPE type, std::unique_ptr<OutsideSignal> outside = nullptr);

// References held on the object whose body is at `body`; 0 when no object lives there any more.
LONG_PTR ObjectReferenceCount(PVOID body);

// A process's handles: values that are multiples of 4 from 4 on, each holding one reference on
// its object and the access granted when it was opened.
class ProcessHandleTable {
public:
    ProcessHandleTable() = default;
    // The handles a process still has when it ends are closed.
    ~ProcessHandleTable();
    ProcessHandleTable(const ProcessHandleTable &) = delete;
    ProcessHandleTable &operator=(const ProcessHandleTable &) = delete;

    // A handle to the live object at `body`, which gains a reference.
    HANDLE Insert(PVOID body, ACCESS_MASK grantedAccess);
    NTSTATUS Close(HANDLE handle);
    // Takes a reference for the kernel: STATUS_INVALID_HANDLE without such a handle,
    // STATUS_OBJECT_TYPE_MISMATCH for an object of another type (`type` null takes any),
    // STATUS_ACCESS_DENIED when the handle lacks some of `desiredAccess`.
    NTSTATUS Reference(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type, PVOID &object,
                       ACCESS_MASK &grantedAccess);

private:
    struct Entry {
        PVOID body;
        ACCESS_MASK grantedAccess;
    };

    std::mutex lock_;
    std::map<ULONG_PTR, Entry> handles_;
    ULONG_PTR last_ = 0;
};

} // namespace kernel
