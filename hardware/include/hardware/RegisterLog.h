// Every register access the driver makes, as the device saw it, for tests and tools to read.
#pragma once

#include <kernel/BusDevice.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace hardware {

struct RegisterAccess {
    enum class Kind { Read, Write };

    kernel::AccessId id;
    Kind kind;
    uint32_t region;
    uint32_t offset;
    uint32_t width;    // bytes: 1, 2, 4, 8, 16 or 32
    uint32_t words[8]; // the value, low word first; narrower accesses use words[0]
    bool barrierAfter; // a full barrier followed this write before any other access
    std::chrono::steady_clock::time_point at;

    uint32_t Value() const { return words[0]; }
};

class RegisterLog {
public:
    RegisterLog();

    kernel::AccessId Record(RegisterAccess::Kind kind, uint32_t region, uint32_t offset, const void *value,
                            uint32_t width);
    void MarkBarrier(kernel::AccessId id);

    std::vector<RegisterAccess> Entries() const;
    std::vector<RegisterAccess> Writes() const;
    void Clear();

private:
    // A ring: old entries fall off once this many are kept, and recording never allocates, so
    // the streaming path can be logged.
    static constexpr size_t kCapacity = 1 << 16;

    const RegisterAccess &At(kernel::AccessId id) const { return ring_[id % kCapacity]; }

    mutable std::mutex lock_;
    std::vector<RegisterAccess> ring_;
    kernel::AccessId firstId_ = 1; // oldest entry kept
    kernel::AccessId nextId_ = 1;
};

} // namespace hardware
