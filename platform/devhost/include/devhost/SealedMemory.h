// Bulk bytes beside a message: a memfd of exactly their size, sealed so that the receiver reads
// what was sent, never through the socket. Registry values and large request buffers travel so.
#pragma once

#include <devhost/UniqueFd.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace devhost {

// The parts one after the other in a new sealed memfd; an empty descriptor and `error` when the
// memory cannot be had.
UniqueFd SealedMemory(std::initializer_list<std::span<const uint8_t>> parts, std::string &error);

// All of `memory`, which must hold exactly `size` bytes; nothing when it is missing, of another
// size, or cannot be read.
std::optional<std::vector<uint8_t>> ReadSealedMemory(const UniqueFd &memory, uint64_t size);

} // namespace devhost
