// The fuzzer's input read front to back as the values the operations are decoded from. Past
// the end every read gives zero, so any byte string decodes to some sequence of operations and
// a seed can be written by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return offset_ >= size_; }

    template <typename T>
    T Read()
    {
        T value{};
        size_t available = offset_ < size_ ? size_ - offset_ : 0;
        size_t taken = available < sizeof(T) ? available : sizeof(T);
        if (taken != 0) {
            std::memcpy(&value, data_ + offset_, taken);
        }
        offset_ += sizeof(T);
        return value;
    }

    uint8_t Byte() { return Read<uint8_t>(); }
    bool Bit() { return (Byte() & 1) != 0; }

    // Copies up to `length` bytes into `out` and zero-fills the rest.
    void Fill(void *out, size_t length)
    {
        if (length == 0) {
            return;
        }
        size_t available = offset_ < size_ ? size_ - offset_ : 0;
        size_t taken = available < length ? available : length;
        if (taken != 0) {
            std::memcpy(out, data_ + offset_, taken);
        }
        std::memset(static_cast<uint8_t *>(out) + taken, 0, length - taken);
        offset_ += taken;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t offset_ = 0;
};
