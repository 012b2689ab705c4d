#include <hardware/RegisterLog.h>

#include <cstring>

namespace hardware {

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
    if (entries_.size() == kCapacity) {
        entries_.pop_front();
    }
    entries_.push_back(access);
    return access.id;
}

void RegisterLog::MarkBarrier(kernel::AccessId id)
{
    std::lock_guard lock(lock_);
    if (entries_.empty() || id < entries_.front().id || id > entries_.back().id) {
        return;
    }
    entries_[id - entries_.front().id].barrierAfter = true;
}

std::vector<RegisterAccess> RegisterLog::Entries() const
{
    std::lock_guard lock(lock_);
    return {entries_.begin(), entries_.end()};
}

std::vector<RegisterAccess> RegisterLog::Writes() const
{
    std::vector<RegisterAccess> writes;
    std::lock_guard lock(lock_);
    for (const RegisterAccess &access : entries_) {
        if (access.kind == RegisterAccess::Kind::Write) {
            writes.push_back(access);
        }
    }
    return writes;
}

void RegisterLog::Clear()
{
    std::lock_guard lock(lock_);
    entries_.clear();
}

} // namespace hardware
