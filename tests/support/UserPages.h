// Three pages of this process for probing user buffers: one to write (filled with 0xEE), one
// that cannot be touched right after it, and one that can only be read.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

class UserPages {
public:
    static constexpr size_t kPage = 4096;
    static constexpr unsigned char kFill = 0xEE;

    UserPages()
    {
        void *base = ::mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = base == MAP_FAILED ? nullptr : static_cast<unsigned char *>(base);
        if (base_ != nullptr) {
            std::memset(base_, kFill, kPage);
            ::mprotect(base_ + kPage, kPage, PROT_NONE);
            ::mprotect(base_ + 2 * kPage, kPage, PROT_READ);
        }
    }
    ~UserPages()
    {
        if (base_ != nullptr) {
            ::munmap(base_, 3 * kPage);
        }
    }
    UserPages(const UserPages &) = delete;
    UserPages &operator=(const UserPages &) = delete;

    unsigned char *Writable() const { return base_; }
    unsigned char *Missing() const { return base_ + kPage; }
    unsigned char *ReadOnly() const { return base_ + 2 * kPage; }
    // Whether the writable page still holds only the fill from `from` on.
    bool Untouched(size_t from = 0) const
    {
        return std::all_of(base_ + from, base_ + kPage, [](unsigned char b) { return b == kFill; });
    }

private:
    unsigned char *base_;
};
