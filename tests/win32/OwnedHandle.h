// Handles the tests make, each closed when its owner goes; move-only.
#pragma once

#include <windows.h>

#include <utility>

class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
    OwnedHandle(OwnedHandle &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    OwnedHandle &operator=(OwnedHandle &&other) noexcept
    {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~OwnedHandle()
    {
        if (*this) {
            CloseHandle(handle_);
        }
    }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    // Closes it now, for tests of what a closed handle does; whether CloseHandle succeeded.
    bool Close() { return CloseHandle(std::exchange(handle_, nullptr)) != FALSE; }

private:
    HANDLE handle_;
};

inline OwnedHandle NewEvent(bool manualReset, bool initialState)
{
    return OwnedHandle(CreateEventW(nullptr, manualReset, initialState, nullptr));
}
