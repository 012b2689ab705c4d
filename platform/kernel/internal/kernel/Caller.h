// The process on whose behalf a request runs. Requests carry their caller, and code that runs
// in the caller's context (the caller-context hook, file callbacks) sees it as the current
// process, so process ids, handles, user buffers and user mappings are the requester's own.
#pragma once

#include <ntddk.h>

#include <kernel/Objects.h>

#include <map>
#include <memory>
#include <mutex>

namespace kernel {

enum class UserAccess { Read, Write };

// A user buffer that passed its probe: the kernel touches the bytes at KernelAddress() while
// the lock lives, and the process keeps them until it goes.
class LockedUserBuffer {
public:
    virtual ~LockedUserBuffer() = default;

    virtual void *KernelAddress() const = 0;
};

class Caller {
public:
    virtual ~Caller() = default;

    virtual HANDLE ProcessId() const = 0;

    // The process's address space, as the memory manager uses it. By default the kernel cannot
    // reach it, as for the system process: nothing maps and every probe fails.
    //
    // Maps `length` bytes of physical memory from `physicalAddress` (both page-aligned) into the
    // process as one read-write mapping, near `preferredAddress` if it is not null; returns the
    // user address, or nullptr when the process cannot take the mapping.
    virtual void *MapPhysicalMemory(ULONG64 physicalAddress, size_t length, void *preferredAddress);
    // Removes a mapping that MapPhysicalMemory made in this process; anything else stops the kernel.
    virtual void UnmapPhysicalMemory(void *userAddress, size_t length);
    // Probes every byte of the range for the access. STATUS_ACCESS_VIOLATION when any byte is not
    // there for it (a bad pointer or a buffer shorter than `length`).
    virtual NTSTATUS LockUserBuffer(void *userAddress, size_t length, UserAccess access,
                                    std::unique_ptr<LockedUserBuffer> &locked);
    // Resolves a handle of the process to its object and takes a reference for the kernel, as
    // ProcessHandleTable::Reference says. By default the process has no handles.
    virtual NTSTATUS ReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type, PVOID &object,
                                             ACCESS_MASK &grantedAccess);
};

// The process this kernel runs in, for requests issued in-process (tests, bring-up tools).
// Its user mappings are real mappings of the machine's memory here; whatever is still mapped
// when the object goes is unmapped, as when a process ends.
class LocalProcessCaller final : public Caller {
public:
    LocalProcessCaller();
    // This process's address space under another process id: a second client process, for the
    // rules that tie mappings to the process that made them.
    explicit LocalProcessCaller(HANDLE reportedProcessId);
    ~LocalProcessCaller() override;
    LocalProcessCaller(const LocalProcessCaller &) = delete;
    LocalProcessCaller &operator=(const LocalProcessCaller &) = delete;

    HANDLE ProcessId() const override;
    void *MapPhysicalMemory(ULONG64 physicalAddress, size_t length, void *preferredAddress) override;
    void UnmapPhysicalMemory(void *userAddress, size_t length) override;
    NTSTATUS LockUserBuffer(void *userAddress, size_t length, UserAccess access,
                            std::unique_ptr<LockedUserBuffer> &locked) override;
    NTSTATUS ReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type, PVOID &object,
                                     ACCESS_MASK &grantedAccess) override;

    // The process's own handles, as it opens and closes them: a new synchronization event (the
    // event of a Win32 auto-reset event), a handle to an existing object, a close.
    HANDLE CreateEvent(ACCESS_MASK grantedAccess, PKEVENT *event = nullptr);
    HANDLE OpenObject(PVOID body, ACCESS_MASK grantedAccess);
    NTSTATUS CloseHandle(HANDLE handle);

private:
    HANDLE processId_;
    ProcessHandleTable handles_;
    std::mutex lock_;
    std::map<void *, size_t> mappings_;
};

// The system process: the context of framework worker threads (queue dispatch, timers). It has
// no user address space the kernel could reach.
Caller &SystemProcess();

// Runs a scope in a caller's context on the current thread, as the I/O manager does when it
// calls a driver on the requester's thread.
class CallerScope {
public:
    explicit CallerScope(Caller &caller);
    ~CallerScope();
    CallerScope(const CallerScope &) = delete;
    CallerScope &operator=(const CallerScope &) = delete;

private:
    Caller *previous_;
};

Caller &CurrentCaller();

} // namespace kernel
