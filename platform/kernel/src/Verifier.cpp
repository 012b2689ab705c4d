#include "Verifier.h"

#include "BugCheck.h"
#include "Object.h"

#include <kernel/Holdings.h>

#include <dlfcn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace kernel::verifier {

namespace {

const char *ResourceName(Resource kind)
{
    switch (kind) {
    case Resource::ContiguousMemory: return "contiguous memory (MmAllocateContiguousMemorySpecifyCache)";
    case Resource::Mdl: return "MDL (IoAllocateMdl)";
    case Resource::StringBuffer: return "string buffer (RtlAnsiStringToUnicodeString)";
    case Resource::IoSpaceMapping: return "I/O-space mapping (MmMapIoSpaceEx)";
    case Resource::UserMapping: return "user mapping (MmMapLockedPagesSpecifyCache)";
    }
    return "?";
}

struct Holding {
    size_t bytes;
    const void *site;
};

using Key = std::tuple<Resource, const void *, HANDLE>;

struct Holdings {
    std::mutex lock;
    std::map<Key, Holding> held;
};

Holdings &Held()
{
    static Holdings *holdings = new Holdings();
    return *holdings;
}

struct HeldSpinLock {
    const void *lock;
    const void *site;
};

// A fixed array: the holders run at dispatch level, where nothing allocates.
constexpr size_t kMostSpinLocksHeld = 8;
struct HeldSpinLocks {
    HeldSpinLock locks[kMostSpinLocksHeld];
    size_t count;

    const HeldSpinLock *begin() const { return locks; }
    const HeldSpinLock *end() const { return locks + count; }
    bool empty() const { return count == 0; }
};
thread_local HeldSpinLocks spinLocks;

} // namespace

void Acquired(Resource kind, const void *key, size_t bytes, const void *site, HANDLE owner)
{
    Holdings &holdings = Held();
    std::lock_guard lock(holdings.lock);
    holdings.held[{kind, key, owner}] = {bytes, site};
}

void Released(Resource kind, const void *key, HANDLE owner)
{
    Holdings &holdings = Held();
    std::lock_guard lock(holdings.lock);
    holdings.held.erase({kind, key, owner});
}

std::string Site(const void *address)
{
    if (address == nullptr) {
        return "the kernel";
    }
    Dl_info info{};
    char text[512];
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        std::snprintf(text, sizeof(text), "%p", address);
        return text;
    }
    const char *module = std::strrchr(info.dli_fname, '/');
    module = module != nullptr ? module + 1 : info.dli_fname;
    auto offset = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase);
    if (info.dli_sname != nullptr) {
        std::snprintf(text, sizeof(text), "%s+%#" PRIxPTR " (%s)", module, offset, info.dli_sname);
    } else {
        std::snprintf(text, sizeof(text), "%s+%#" PRIxPTR, module, offset);
    }
    return text;
}

void SpinLockAcquired(const void *lock, const void *site)
{
    for (const HeldSpinLock &held : spinLocks) {
        if (held.lock == lock) {
            BugCheck("spin lock %p acquired again by the thread that holds it (acquired first at %s, again at %s)",
                     lock, Site(held.site).c_str(), Site(site).c_str());
        }
    }
    if (spinLocks.count == kMostSpinLocksHeld) {
        BugCheck("spin lock %p acquired at %s with %zu spin locks held already", lock, Site(site).c_str(),
                 spinLocks.count);
    }
    spinLocks.locks[spinLocks.count++] = {lock, site};
}

void SpinLockReleased(const void *lock)
{
    for (size_t i = 0; i < spinLocks.count; ++i) {
        if (spinLocks.locks[i].lock == lock) {
            std::copy(spinLocks.locks + i + 1, spinLocks.locks + spinLocks.count, spinLocks.locks + i);
            --spinLocks.count;
            return;
        }
    }
    BugCheck("spin lock %p released by a thread that does not hold it", lock);
}

std::string WhileHolding()
{
    std::string text;
    for (const HeldSpinLock &held : spinLocks) {
        char line[64];
        std::snprintf(line, sizeof(line), "%sspin lock %p acquired at ", text.empty() ? " while holding " : ", ",
                      held.lock);
        text += line + Site(held.site);
    }
    return text;
}

void CheckMayBlock(const char *what)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql >= DISPATCH_LEVEL || !spinLocks.empty()) {
        BugCheck("%s at IRQL %u may block: a wait at dispatch level%s", what, irql, WhileHolding().c_str());
    }
}

void CheckPassive(const char *what)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > PASSIVE_LEVEL || !spinLocks.empty()) {
        BugCheck("%s at IRQL %u: pageable code above passive level%s", what, irql, WhileHolding().c_str());
    }
}

void CheckUnload(const char *driverName)
{
    std::vector<std::string> outstanding = DescribeLiveObjects();
    {
        Holdings &holdings = Held();
        std::lock_guard lock(holdings.lock);
        for (const auto &[key, holding] : holdings.held) {
            char line[256];
            if (std::get<2>(key) != nullptr) {
                std::snprintf(line, sizeof(line), "%s of %zu bytes at %p in process %p, taken at ",
                              ResourceName(std::get<0>(key)), holding.bytes, std::get<1>(key), std::get<2>(key));
            } else {
                std::snprintf(line, sizeof(line), "%s of %zu bytes at %p, taken at ", ResourceName(std::get<0>(key)),
                              holding.bytes, std::get<1>(key));
            }
            outstanding.push_back(line + Site(holding.site));
        }
    }
    if (outstanding.empty()) {
        return;
    }
    std::string list;
    for (const std::string &line : outstanding) {
        list += "\n    " + line;
    }
    BugCheck("driver %s unloaded with %zu things outstanding:%s", driverName, outstanding.size(), list.c_str());
}

} // namespace kernel::verifier

namespace kernel {

DriverHoldings CurrentHoldings()
{
    DriverHoldings holdings;
    holdings.frameworkObjects = LiveObjectCount();
    verifier::Holdings &held = verifier::Held();
    std::lock_guard lock(held.lock);
    for (const auto &[key, holding] : held.held) {
        switch (std::get<0>(key)) {
        case verifier::Resource::ContiguousMemory: holdings.contiguousBytes += holding.bytes; break;
        case verifier::Resource::Mdl: holdings.mdls++; break;
        case verifier::Resource::StringBuffer: holdings.stringBuffers++; break;
        case verifier::Resource::IoSpaceMapping: holdings.ioSpaceMappings++; break;
        case verifier::Resource::UserMapping: holdings.userMappings++; break;
        }
    }
    return holdings;
}

} // namespace kernel
