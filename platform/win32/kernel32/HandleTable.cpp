#include <win32/HandleTable.h>

#include <win32/LastError.h>

namespace win32 {

namespace {

// Handle values step by 4 from 4, as the system's do; the two low bits are left to the caller.
constexpr uintptr_t kHandleStep = 4;
// The system's limit on the handles of one process.
constexpr size_t kMaximumHandles = size_t{1} << 24;

HANDLE ValueOf(size_t slot)
{
    return reinterpret_cast<HANDLE>((slot + 1) * kHandleStep);
}

} // namespace

HandleTable &HandleTable::Process()
{
    // Never destroyed: modules' static objects may close handles while the process exits, after
    // every static of this library would be gone; the process's exit closes them (ProcessExit).
    static HandleTable *const table = new HandleTable;
    return *table;
}

std::optional<size_t> HandleTable::Slot(HANDLE handle) const
{
    uintptr_t index = reinterpret_cast<uintptr_t>(handle) / kHandleStep;
    if (index == 0 || index > entries_.size() || !entries_[index - 1].object) {
        return std::nullopt;
    }
    return index - 1;
}

HANDLE HandleTable::Insert(std::shared_ptr<Object> object, DWORD access)
{
    std::lock_guard<std::mutex> hold(lock_);
    size_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else if (entries_.size() < kMaximumHandles) {
        slot = entries_.size();
        entries_.emplace_back();
    } else {
        return nullptr;
    }
    entries_[slot] = Entry{std::move(object), access};
    return ValueOf(slot);
}

std::optional<HandleTable::Entry> HandleTable::Find(HANDLE handle) const
{
    std::lock_guard<std::mutex> hold(lock_);
    std::optional<size_t> slot = Slot(handle);
    return slot ? std::optional(entries_[*slot]) : std::nullopt;
}

std::shared_ptr<Object> HandleTable::Remove(HANDLE handle)
{
    std::lock_guard<std::mutex> hold(lock_);
    std::optional<size_t> slot = Slot(handle);
    if (!slot) {
        return nullptr;
    }
    std::shared_ptr<Object> object = std::move(entries_[*slot].object);
    entries_[*slot] = Entry{};
    free_.push_back(*slot);
    return object;
}

void HandleTable::CloseAll()
{
    std::vector<Entry> closing;
    {
        std::lock_guard<std::mutex> hold(lock_);
        closing.swap(entries_);
        free_.clear();
    }
    // The objects go here, outside the lock: a device file's close talks to the device host.
}

} // namespace win32

// The object goes with its last reference, which for a device file runs its cleanup and close
// in the device host; that happens here unless another thread still uses it.
extern "C" BOOL WINAPI CloseHandle(HANDLE hObject)
{
    if (!win32::HandleTable::Process().Remove(hObject)) {
        return win32::Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    return TRUE;
}
