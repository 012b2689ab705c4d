#include "TestSupport.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace registry {

void PrintTo(Status status, std::ostream *out)
{
    switch (status) {
    case Status::Ok: *out << "Ok"; return;
    case Status::NotFound: *out << "NotFound"; return;
    case Status::KeyDeleted: *out << "KeyDeleted"; return;
    case Status::InvalidName: *out << "InvalidName"; return;
    case Status::HasSubkeys: *out << "HasSubkeys"; return;
    case Status::AccessDenied: *out << "AccessDenied"; return;
    case Status::StorageFailed: *out << "StorageFailed"; return;
    }
    *out << "Status(" << static_cast<int>(status) << ")";
}

namespace test {
namespace {

constexpr std::size_t kBlobBaseSize = 512 * 1024;

std::uint64_t SplitMix64(std::uint64_t &state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

} // namespace

TempFolder::TempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vexlo-registry-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::byte> Bytes(std::initializer_list<unsigned> values)
{
    std::vector<std::byte> bytes;
    for (const unsigned value : values) {
        bytes.push_back(static_cast<std::byte>(value));
    }
    return bytes;
}

std::vector<std::byte> Bytes(std::string_view text)
{
    const auto *first = reinterpret_cast<const std::byte *>(text.data());
    return {first, first + text.size()};
}

std::vector<std::byte> Utf16Bytes(std::u16string_view text)
{
    std::vector<std::byte> bytes;
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<std::byte>(unit & 0xFF));
        bytes.push_back(static_cast<std::byte>(unit >> 8));
    }
    return bytes;
}

std::vector<std::byte> BlobPattern(std::uint64_t sequence)
{
    std::vector<std::byte> data(kBlobBaseSize + (sequence % 16) * 1021);
    std::memcpy(data.data(), &sequence, sizeof sequence);
    std::uint64_t state = sequence;
    for (std::size_t i = sizeof sequence; i < data.size(); i += sizeof(std::uint64_t)) {
        const std::uint64_t word = SplitMix64(state);
        std::memcpy(data.data() + i, &word, std::min(sizeof word, data.size() - i));
    }
    return data;
}

std::optional<std::uint64_t> WholeBlobSequence(std::span<const std::byte> data)
{
    std::uint64_t sequence = 0;
    if (data.size() < sizeof sequence) {
        return std::nullopt;
    }
    std::memcpy(&sequence, data.data(), sizeof sequence);
    const std::vector<std::byte> expected = BlobPattern(sequence);
    if (!std::equal(data.begin(), data.end(), expected.begin(), expected.end())) {
        return std::nullopt;
    }
    return sequence;
}

} // namespace test
} // namespace registry
