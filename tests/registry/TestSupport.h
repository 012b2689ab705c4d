// Helpers shared by the registry tests and the child processes they start.
#pragma once

#include <registry/Store.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace registry {

// Lets failed expectations show statuses by name.
void PrintTo(Status status, std::ostream *out);

namespace test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    // The machine root given to stores: not there yet, so that the store has to create it.
    std::filesystem::path root() const { return path_ / "machine"; }

private:
    std::filesystem::path path_;
};

std::vector<std::byte> Bytes(std::initializer_list<unsigned> values);
std::vector<std::byte> Bytes(std::string_view text);
// Little-endian UTF-16 code units, as a caller of the Win32 layer hands over REG_SZ data.
std::vector<std::byte> Utf16Bytes(std::u16string_view text);

// A large value whose every byte depends on `sequence`, and whose length does too, so that a value
// made of parts of two writes is never mistaken for either.
std::vector<std::byte> BlobPattern(std::uint64_t sequence);
// The sequence number of `data` when it is exactly BlobPattern of it.
std::optional<std::uint64_t> WholeBlobSequence(std::span<const std::byte> data);

} // namespace test
} // namespace registry
