// The kernel's verifier, always on: it keeps what drivers hold (contiguous memory, MDLs,
// string buffers, I/O-space and user mappings, the spin locks a thread holds) and stops the
// kernel, naming each culprit and where it came from, when a driver unloads with any of them
// outstanding, or blocks while a spin lock is held.
#pragma once

#include <ntddk.h>

#include <string>

namespace kernel::verifier {

enum class Resource {
    ContiguousMemory,
    Mdl,
    StringBuffer,
    IoSpaceMapping,
    UserMapping,
};

// `key` names the resource (its address), `owner` tells keys of two processes apart, `site`
// is the driver's call that took it (a return address).
void Acquired(Resource kind, const void *key, size_t bytes, const void *site, HANDLE owner = nullptr);
void Released(Resource kind, const void *key, HANDLE owner = nullptr);

// A code address as a person finds it again: module+offset, with the symbol where one is known
// (addr2line -e module offset gives the line).
std::string Site(const void *address);

// Spin locks of the current thread, held from acquire to release.
void SpinLockAcquired(const void *lock, const void *site);
void SpinLockReleased(const void *lock);
// Stops the kernel when the current thread may not block: it holds a spin lock or runs at
// dispatch level or above. `what` names the blocking call.
void CheckMayBlock(const char *what);
// The same for pageable code, which runs at passive level only.
void CheckPassive(const char *what);
// What the current thread holds, for stops that say why the IRQL was raised: " while holding
// spin lock ... acquired at ...", or nothing.
std::string WhileHolding();

// At driver unload, after the framework driver object and its children are gone: stops the
// kernel when a framework object, an allocation or a mapping is still outstanding.
void CheckUnload(const char *driverName);

} // namespace kernel::verifier
