#include "HandlePool.h"

#include <kernel/Objects.h>

namespace {

constexpr ACCESS_MASK kNeeded = EVENT_MODIFY_STATE | SYNCHRONIZE;
// A handle of the kernel's own table, which a user-mode reference never resolves.
constexpr ULONG64 kKernelHandle = 0xFFFFFFFF80000004ULL;

} // namespace

HandlePool::HandlePool(kernel::LocalProcessCaller &process, PVOID threadObject) : process_(process)
{
    entries_.push_back({0, nullptr, STATUS_SUCCESS});
    for (int i = 0; i < 2; ++i) {
        PKEVENT event = kernel::CreateEventObject(SynchronizationEvent);
        events_.push_back(event); // the creator's reference is the pool's own
        Add(event, EVENT_ALL_ACCESS);
    }
    Add(events_[0], EVENT_MODIFY_STATE);
    Add(events_[1], SYNCHRONIZE);
    Add(events_[1], kNeeded);
    HANDLE thread = process_.OpenObject(threadObject, THREAD_ALL_ACCESS);
    entries_.push_back({reinterpret_cast<ULONG64>(thread), nullptr, STATUS_OBJECT_TYPE_MISMATCH});
    HANDLE closed = process_.CreateEvent(EVENT_ALL_ACCESS);
    process_.CloseHandle(closed);
    entries_.push_back({reinterpret_cast<ULONG64>(closed), nullptr, STATUS_INVALID_HANDLE});
    entries_.push_back({kKernelHandle, nullptr, STATUS_INVALID_HANDLE});
}

HandlePool::~HandlePool()
{
    for (PKEVENT event : events_) {
        ObDereferenceObject(event);
    }
}

void HandlePool::Add(PKEVENT event, ACCESS_MASK access)
{
    HANDLE handle = process_.OpenObject(event, access);
    NTSTATUS status = (access & kNeeded) == kNeeded ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    entries_.push_back({reinterpret_cast<ULONG64>(handle), event, status});
    ++handles_[event];
}

NTSTATUS HandlePool::Reference(ULONG64 value, PKEVENT *event) const
{
    *event = nullptr;
    for (const PoolEntry &entry : entries_) {
        if (entry.value == value) {
            if (NT_SUCCESS(entry.reference)) {
                *event = entry.event;
            }
            return entry.reference;
        }
    }
    return STATUS_INVALID_HANDLE;
}

void HandlePool::Close(size_t index)
{
    PoolEntry &entry = entries_[index % entries_.size()];
    // Zero, and handles closed already, stay as they are.
    if (entry.value == 0 || entry.reference == STATUS_INVALID_HANDLE) {
        return;
    }
    process_.CloseHandle(reinterpret_cast<HANDLE>(entry.value));
    if (entry.event != nullptr) {
        --handles_[entry.event];
    }
    entry.event = nullptr;
    entry.reference = STATUS_INVALID_HANDLE;
}

LONG_PTR HandlePool::DriverReferences(PKEVENT event) const
{
    auto handles = handles_.find(event);
    return kernel::ObjectReferenceCount(event) - 1 - (handles == handles_.end() ? 0 : handles->second);
}
