// One owner for every kind of system handle: a move-only wrapper that closes what it holds with
// the kind's own close function when it goes, or when it is given another value.
//
//   wil::UniqueHandle<HANDLE, CloseHandle> event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
//   if (!event) { ... }                                  // null (and INVALID_HANDLE_VALUE) is empty
//   wil::UniqueKey key;
//   RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, key.put());   // put() empties it first
//   HANDLE raw = event.get();                            // still owned
//   CloseHandle(event.release());                        // no longer owned
//
// The aliases below name the kinds the product holds; a kind with a close of several steps (a
// thread-pool wait) brings its own function.
#pragma once

#include <windows.h>

#include <utility>

namespace wil {

namespace details {

// Whether `value` holds nothing. Kernel handles come as null from some functions and as
// INVALID_HANDLE_VALUE from others (CreateFileW); neither is closed.
template <typename T>
constexpr bool IsEmptyValue(T value)
{
    return value == T{};
}

inline bool IsEmptyValue(HANDLE value)
{
    return value == nullptr || value == INVALID_HANDLE_VALUE;
}

} // namespace details

template <typename T, auto Close>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(T value) : value_(value) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle &&other) noexcept : value_(other.release()) {}
    UniqueHandle &operator=(UniqueHandle &&other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;

    T get() const { return value_; }
    explicit operator bool() const { return !details::IsEmptyValue(value_); }

    // Closes what it holds and takes `value`. It holds the old value until its close returns: a
    // close that waits for callbacks (a thread-pool wait's) leaves it to those callbacks intact.
    void reset(T value = T{})
    {
        if (!details::IsEmptyValue(value_)) {
            (void)Close(value_);
        }
        value_ = value;
    }
    // Gives up ownership without closing.
    [[nodiscard]] T release() { return std::exchange(value_, T{}); }
    // Empties it and gives the address a function writes a new value to.
    T *put()
    {
        reset();
        return &value_;
    }

private:
    T value_{};
};

using UniqueObject = UniqueHandle<HANDLE, CloseHandle>; // events, mutexes, threads, files
using UniqueKey = UniqueHandle<HKEY, RegCloseKey>;

namespace details {

// No new callback starts, a running one is waited for, then the wait object goes.
inline void CloseThreadpoolWaitAfterCallbacks(PTP_WAIT wait)
{
    SetThreadpoolWait(wait, nullptr, nullptr);
    WaitForThreadpoolWaitCallbacks(wait, TRUE);
    CloseThreadpoolWait(wait);
}

} // namespace details

using UniqueThreadpoolWait = UniqueHandle<PTP_WAIT, details::CloseThreadpoolWaitAfterCallbacks>;

} // namespace wil
