#include <hardware/RegisterLog.h>

#include <cstring>

namespace hardware {

RegisterLog::RegisterLog() : ring_(kCapacity)
{
}

kernel::AccessId RegisterLog::Record(RegisterAccess::Kind kind, uint32_t region, uint32_t offset, const void *value,
                                     uint32_t width)
{
    RegisterAccess access{};
    access.kind = kind;
    access.region = region;
    access.offset = offset;
    access.width = width;
    access.at = std::chrono::steady_clock::now();
    std::memcpy(access.words, value, width < sizeof(access.words) ? width : sizeof(access.words));
    std::lock_guard lock(lock_);
    access.id = nextId_++;
    ring_[access.id % kCapacity] = access;
    if (nextId_ - firstId_ > kCapacity) {
        ++firstId_;
    }
    return access.id;
}

void RegisterLog::MarkBarrier(kernel::AccessId id)
{
    std::lock_guard lock(lock_);
    if (id >= firstId_ && id < nextId_) {
        ring_[id % kCapacity].barrierAfter = true;
    }
}

std::vector<RegisterAccess> RegisterLog::Entries() const
{
    std::vector<RegisterAccess> entries;
    std::lock_guard lock(lock_);
    for (kernel::AccessId id = firstId_; id < nextId_; ++id) {
        entries.push_back(At(id));
    }
    return entries;
}

std::vector<RegisterAccess> RegisterLog::Writes() const
{
    std::vector<RegisterAccess> writes;
    std::lock_guard lock(lock_);
    for (kernel::AccessId id = firstId_; id < nextId_; ++id) {
        if (At(id).kind == RegisterAccess::Kind::Write) {
            writes.push_back(At(id));
        }
    }
    return writes;
}

void RegisterLog::Clear()
{
    std::lock_guard lock(lock_);
    firstId_ = nextId_;
}

} // namespace hardware
