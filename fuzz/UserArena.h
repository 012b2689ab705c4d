// Pages of this process laid out for the caller-context requests' user buffers: two writable
// pages, one that cannot be touched, one that can only be read and a last writable one. A
// buffer placed near a page's end straddles into the next, so a probe of the whole record
// either covers every byte it reaches or fails. The pages are compared with a snapshot after
// each request, so whatever the driver wrote there shows.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

enum class Placement : uint8_t {
    Heap, // an allocation of exactly the given length
    Null,
    Unmapped,
    ReadOnly,
    WritableToNone, // ends in the page that cannot be touched
    WritableToWritable,
    ReadOnlyToWritable,
    Count,
};

class UserArena {
public:
    static constexpr size_t kPage = 4096;
    static constexpr uint8_t kFill = 0xA5;

    UserArena()
    {
        void *base = ::mmap(nullptr, 5 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            std::abort();
        }
        base_ = static_cast<uint8_t *>(base);
        ::mprotect(base_ + 2 * kPage, kPage, PROT_NONE);
        ::mprotect(base_ + 3 * kPage, kPage, PROT_READ);
    }
    ~UserArena() { ::munmap(base_, 5 * kPage); }
    UserArena(const UserArena &) = delete;
    UserArena &operator=(const UserArena &) = delete;

    // Fills every page that can be read with the known byte again.
    void Reset()
    {
        std::memset(base_, kFill, 2 * kPage);
        std::memset(base_ + 4 * kPage, kFill, kPage);
        ::mprotect(base_ + 3 * kPage, kPage, PROT_READ | PROT_WRITE);
        std::memset(base_ + 3 * kPage, kFill, kPage);
        ::mprotect(base_ + 3 * kPage, kPage, PROT_READ);
    }

    // Writes what of a record placed at `at` can be reached, the read-only page included, as the
    // process set up its record before the request; then remembers every page as it is.
    void Store(uint8_t *at, const void *bytes, size_t length)
    {
        length = std::min(length, Accessible(at));
        if (length == 0) {
            return;
        }
        bool readOnly = at < base_ + 4 * kPage && at + length > base_ + 3 * kPage;
        if (readOnly) {
            ::mprotect(base_ + 3 * kPage, kPage, PROT_READ | PROT_WRITE);
        }
        std::memcpy(at, bytes, length);
        if (readOnly) {
            ::mprotect(base_ + 3 * kPage, kPage, PROT_READ);
        }
    }

    void Snapshot()
    {
        std::memcpy(snapshot_, base_, 2 * kPage);
        std::memcpy(snapshot_ + 2 * kPage, base_ + 3 * kPage, 2 * kPage);
    }

    // Where a buffer of `length` bytes goes for a placement; `slack` moves it inside its page
    // (for the straddling placements: how many of its bytes lie before the page boundary).
    uint8_t *Place(Placement placement, size_t length, uint16_t slack) const
    {
        size_t before = length == 0 ? 0 : 1 + slack % (length < kPage ? length : kPage);
        switch (placement) {
        case Placement::Unmapped: return base_ + 2 * kPage + slack % kPage;
        case Placement::ReadOnly: return base_ + 3 * kPage + slack % kPage;
        case Placement::WritableToNone: return base_ + 2 * kPage - before;
        case Placement::WritableToWritable: return base_ + kPage - before;
        case Placement::ReadOnlyToWritable: return base_ + 4 * kPage - before;
        default: return nullptr;
        }
    }

    // Whether all `length` bytes from `at` can be read.
    bool Readable(const uint8_t *at, size_t length) const { return Accessible(at) >= length; }

    // Whether anything but [from, from + length) changed since the snapshot.
    bool UnchangedOutside(const uint8_t *from, size_t length) const
    {
        auto unchanged = [&](const uint8_t *pages, const uint8_t *saved) {
            const uint8_t *end = pages + 2 * kPage;
            const uint8_t *skipFrom = end;
            const uint8_t *skipTo = end;
            if (from != nullptr && from < end && from + length > pages) {
                skipFrom = std::max(from, pages);
                skipTo = std::min(from + length, end);
            }
            size_t head = static_cast<size_t>(skipFrom - pages);
            size_t tail = static_cast<size_t>(end - skipTo);
            return std::memcmp(pages, saved, head) == 0 && std::memcmp(skipTo, saved + (skipTo - pages), tail) == 0;
        };
        return unchanged(base_, snapshot_) && unchanged(base_ + 3 * kPage, snapshot_ + 2 * kPage);
    }

private:
    // Bytes that can be read from `at` on before the page that cannot be touched or the end.
    size_t Accessible(const uint8_t *at) const
    {
        if (at >= base_ && at < base_ + 2 * kPage) {
            return static_cast<size_t>(base_ + 2 * kPage - at);
        }
        if (at >= base_ + 3 * kPage && at < base_ + 5 * kPage) {
            return static_cast<size_t>(base_ + 5 * kPage - at);
        }
        return 0;
    }

    uint8_t *base_;
    uint8_t snapshot_[4 * kPage]; // the pages that can be read, as they were before a request
};
