// The process's handle table: HANDLE values as the system gives them (multiples of 4, never 0
// or INVALID_HANDLE_VALUE), each with the access granted to it. The two low bits of a value are
// the caller's, as on the system: a lookup ignores them. Thread-safe; an entry holds a shared
// reference, so an object closed while another thread waits on it or sends a request lives
// until that thread lets go.
#pragma once

#include <win32/Objects.h>

#include <winbase.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace win32 {

class HandleTable {
public:
    static HandleTable &Process();

    struct Entry {
        std::shared_ptr<Object> object;
        DWORD access = 0;
    };

    // A new handle on `object`; null when the table is full.
    HANDLE Insert(std::shared_ptr<Object> object, DWORD access);
    std::optional<Entry> Find(HANDLE handle) const;
    // Takes the handle out of the table; null when it names nothing.
    std::shared_ptr<Object> Remove(HANDLE handle);
    // Closes every handle, as the process's end does.
    void CloseAll();

    // The object behind `handle` as a `Kind`, when the handle grants `desiredAccess`; otherwise
    // null with the last error set: ERROR_INVALID_HANDLE for no object or another kind,
    // ERROR_ACCESS_DENIED for missing access.
    template <typename Kind>
    std::shared_ptr<Kind> Reference(HANDLE handle, DWORD desiredAccess) const
    {
        std::optional<Entry> entry = Find(handle);
        std::shared_ptr<Kind> object = entry ? std::dynamic_pointer_cast<Kind>(entry->object) : nullptr;
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        if ((desiredAccess & ~entry->access) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        return object;
    }

private:
    HandleTable() = default;

    std::optional<size_t> Slot(HANDLE handle) const;

    mutable std::mutex lock_;
    std::vector<Entry> entries_; // by slot; a free slot holds no object
    std::vector<size_t> free_;   // slots to reuse, the most recently freed last
};

} // namespace win32
