#include <kernel/Caller.h>

#include "BugCheck.h"
#include "PhysicalMemory.h"
#include "Verifier.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

namespace kernel {

namespace {

// The system process of Windows has id 4; framework threads run there.
class SystemProcessCaller final : public Caller {
public:
    HANDLE ProcessId() const override { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(4)); }
};

// In this process the kernel reaches a user buffer at the user's own address.
class LocalLockedBuffer final : public LockedUserBuffer {
public:
    explicit LocalLockedBuffer(void *address) : address_(address) {}

    void *KernelAddress() const override { return address_; }

private:
    void *address_;
};

// Whether every byte of [start, end) lies in mappings of this process that allow the access,
// as /proc/self/maps lists them (in address order).
bool RangeIsAccessible(uintptr_t start, uintptr_t end, UserAccess access)
{
    std::FILE *maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) {
        return false;
    }
    uintptr_t covered = start;
    char line[4096]; // a path may follow, up to PATH_MAX
    while (covered < end && std::fgets(line, sizeof(line), maps) != nullptr) {
        uintptr_t low = 0;
        uintptr_t high = 0;
        char permissions[5] = {};
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &low, &high, permissions) != 3 || high <= covered) {
            continue;
        }
        bool allowed = access == UserAccess::Read ? permissions[0] == 'r' : permissions[1] == 'w';
        if (low > covered || !allowed) {
            break;
        }
        covered = high;
    }
    std::fclose(maps);
    return covered >= end;
}

thread_local Caller *currentCaller = nullptr;

} // namespace

void *Caller::MapPhysicalMemory(ULONG64, size_t, void *)
{
    return nullptr;
}

void Caller::UnmapPhysicalMemory(void *userAddress, size_t length)
{
    BugCheck("process %p has no user mappings the kernel made; %zu bytes at %p cannot be unmapped", ProcessId(), length,
             userAddress);
}

NTSTATUS Caller::LockUserBuffer(void *, size_t, UserAccess, std::unique_ptr<LockedUserBuffer> &)
{
    return STATUS_ACCESS_VIOLATION;
}

NTSTATUS Caller::ReferenceObjectByHandle(HANDLE, ACCESS_MASK, POBJECT_TYPE, PVOID &, ACCESS_MASK &)
{
    return STATUS_INVALID_HANDLE;
}

LocalProcessCaller::LocalProcessCaller()
    : LocalProcessCaller(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(::getpid())))
{
}

LocalProcessCaller::LocalProcessCaller(HANDLE reportedProcessId) : processId_(reportedProcessId)
{
}

LocalProcessCaller::~LocalProcessCaller()
{
    // The pages go with the process; what a driver mapped there is no longer its to unmap.
    for (const auto &[address, length] : mappings_) {
        ::munmap(address, length);
        verifier::Released(verifier::Resource::UserMapping, address, processId_);
    }
}

HANDLE LocalProcessCaller::ProcessId() const
{
    return processId_;
}

void *LocalProcessCaller::MapPhysicalMemory(ULONG64 physicalAddress, size_t length, void *preferredAddress)
{
    if (!PhysicalMemory::Contains(physicalAddress, length)) {
        return nullptr;
    }
    void *address =
        ::mmap(preferredAddress, length, PROT_READ | PROT_WRITE, MAP_SHARED, PhysicalMemory::Machine().File(),
               static_cast<off_t>(PhysicalMemory::FileOffset(physicalAddress)));
    if (address == MAP_FAILED) {
        return nullptr;
    }
    std::lock_guard lock(lock_);
    mappings_.emplace(address, length);
    return address;
}

void LocalProcessCaller::UnmapPhysicalMemory(void *userAddress, size_t length)
{
    std::lock_guard lock(lock_);
    auto mapping = mappings_.find(userAddress);
    if (mapping == mappings_.end() || mapping->second != length) {
        BugCheck("process %p has no %zu-byte mapping at %p to unmap", processId_, length, userAddress);
    }
    ::munmap(userAddress, length);
    mappings_.erase(mapping);
}

NTSTATUS LocalProcessCaller::LockUserBuffer(void *userAddress, size_t length, UserAccess access,
                                            std::unique_ptr<LockedUserBuffer> &locked)
{
    auto start = reinterpret_cast<uintptr_t>(userAddress);
    // The kernel's own views of memory are not the process's to hand in, although they share
    // this address space.
    if (userAddress == nullptr || start + length < start ||
        PhysicalMemory::Machine().OverlapsKernelViews(userAddress, length) ||
        !RangeIsAccessible(start, start + length, access)) {
        return STATUS_ACCESS_VIOLATION;
    }
    locked = std::make_unique<LocalLockedBuffer>(userAddress);
    return STATUS_SUCCESS;
}

NTSTATUS LocalProcessCaller::ReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type,
                                                     PVOID &object, ACCESS_MASK &grantedAccess)
{
    return handles_.Reference(handle, desiredAccess, type, object, grantedAccess);
}

HANDLE LocalProcessCaller::CreateEvent(ACCESS_MASK grantedAccess, PKEVENT *event)
{
    PKEVENT created = CreateEventObject(SynchronizationEvent);
    HANDLE handle = handles_.Insert(created, grantedAccess);
    if (event != nullptr) {
        *event = created;
    }
    // The handle holds the object now; the creator's reference goes.
    ObfDereferenceObject(created);
    return handle;
}

HANDLE LocalProcessCaller::OpenObject(PVOID body, ACCESS_MASK grantedAccess)
{
    return handles_.Insert(body, grantedAccess);
}

NTSTATUS LocalProcessCaller::CloseHandle(HANDLE handle)
{
    return handles_.Close(handle);
}

Caller &SystemProcess()
{
    static SystemProcessCaller system;
    return system;
}

CallerScope::CallerScope(Caller &caller) : previous_(currentCaller)
{
    currentCaller = &caller;
}

CallerScope::~CallerScope()
{
    currentCaller = previous_;
}

Caller &CurrentCaller()
{
    return currentCaller != nullptr ? *currentCaller : SystemProcess();
}

} // namespace kernel

extern "C" HANDLE PsGetCurrentProcessId(void)
{
    return kernel::CurrentCaller().ProcessId();
}
