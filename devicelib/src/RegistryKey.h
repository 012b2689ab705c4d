// An open registry key, closed when it goes out of scope.
#pragma once

#include <windows.h>

#include <utility>

namespace devicelib {

class UniqueKey {
public:
    UniqueKey() = default;
    explicit UniqueKey(HKEY key) : key_(key) {}
    ~UniqueKey()
    {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    UniqueKey(UniqueKey &&other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
    UniqueKey &operator=(UniqueKey &&other) noexcept
    {
        std::swap(key_, other.key_);
        return *this;
    }

    HKEY get() const { return key_; }
    HKEY *put() { return &key_; }

private:
    HKEY key_ = nullptr;
};

} // namespace devicelib
