// The fuzzer's one source of choices: a seeded generator, so that a run is repeated by its seed
// (as far as the host's timing lets it), and the shapes of values a hostile client sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace devhost::fuzz {

class Random {
public:
    explicit Random(uint64_t seed) : engine_(seed) {}

    uint64_t Next() { return engine_(); }
    // 0 .. count - 1 (0 for an empty range).
    uint32_t Below(uint32_t count) { return count == 0 ? 0 : static_cast<uint32_t>(engine_() % count); }
    bool Chance(uint32_t percent) { return Below(100) < percent; }

    template <typename T>
    const T &Pick(const std::vector<T> &choices)
    {
        return choices[Below(static_cast<uint32_t>(choices.size()))];
    }

    std::vector<uint8_t> Bytes(size_t count)
    {
        std::vector<uint8_t> bytes(count);
        for (uint8_t &byte : bytes) {
            byte = static_cast<uint8_t>(engine_());
        }
        return bytes;
    }

    // A length near the edges a parser has: 0, 1, a record's size and one either side, large.
    uint32_t Length(uint32_t recordSize)
    {
        switch (Below(6)) {
        case 0: return 0;
        case 1: return recordSize == 0 ? 1 : recordSize - 1;
        case 2: return recordSize;
        case 3: return recordSize + 1;
        case 4: return Below(4096);
        default: return 60000 + Below(10000);
        }
    }

    // A 32-bit number that is often a boundary.
    uint32_t Number()
    {
        switch (Below(5)) {
        case 0: return 0;
        case 1: return 0xFFFFFFFF;
        case 2: return 0x80000000 + Below(4);
        case 3: return Below(16);
        default: return static_cast<uint32_t>(engine_());
        }
    }

    // A name or path as a hostile client spells one: under the fuzzer's own part of the
    // registry and namespace mostly, else empty, full of separators, over-long or random units.
    std::u16string Name(const std::u16string &prefix)
    {
        switch (Below(8)) {
        case 0: return u"";
        case 1: return prefix + u"\\\\" + Part();
        case 2: return std::u16string(16383 + Below(8), u'a');
        case 3: {
            std::u16string text;
            for (uint32_t i = Below(40); i > 0; --i) {
                text.push_back(static_cast<char16_t>(Next()));
            }
            return text;
        }
        case 4: return prefix + u"\\" + Part() + u"\\..\\" + Part();
        default: return prefix + u"\\" + Part();
        }
    }

private:
    std::u16string Part()
    {
        static const std::vector<std::u16string> parts = {
            u"a", u"B", u"key", u"Key", u"KEY", u"x y", u"\u00e9t\u00e9", u"\U0001F600", u"0", u"deep\\er"};
        return Pick(parts);
    }

    std::mt19937_64 engine_;
};

} // namespace devhost::fuzz
