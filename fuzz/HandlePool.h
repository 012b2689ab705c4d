// The handles a client process offers the bank-events request: events with and without the
// access the driver needs, an object of another type, a closed handle, a kernel handle and
// none. The pool knows what referencing each one must give, and counts the references the
// driver holds on its events (every reference but the handles' and the pool's own).
#pragma once

#include <kernel/Caller.h>

#include <map>
#include <vector>

struct PoolEntry {
    ULONG64 value;
    PKEVENT event;      // the event behind the handle, nullptr for none or another object
    NTSTATUS reference; // what a reference for EVENT_MODIFY_STATE | SYNCHRONIZE gives
};

class HandlePool {
public:
    // `threadObject` is a thread's body that the process gets a handle to, referenced by the caller.
    HandlePool(kernel::LocalProcessCaller &process, PVOID threadObject);
    ~HandlePool();
    HandlePool(const HandlePool &) = delete;
    HandlePool &operator=(const HandlePool &) = delete;

    size_t Size() const { return entries_.size(); }
    ULONG64 Value(size_t index) const { return entries_[index % entries_.size()].value; }
    // What the driver's reference of `value` gives in this process; `event` is what it refers to.
    NTSTATUS Reference(ULONG64 value, PKEVENT *event) const;
    // Closes one handle of the process; later references of its value fail.
    void Close(size_t index);

    const std::vector<PKEVENT> &Events() const { return events_; }
    LONG_PTR DriverReferences(PKEVENT event) const;

private:
    void Add(PKEVENT event, ACCESS_MASK access);

    kernel::LocalProcessCaller &process_;
    std::vector<PoolEntry> entries_;
    std::vector<PKEVENT> events_;
    std::map<PKEVENT, LONG_PTR> handles_;
};
