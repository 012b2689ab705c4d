// Registry value data on the wire: up to kMaxInlineData bytes in the message itself, longer
// data (up to kMaxValueData) in a sealed memfd of exactly its size passed with the message, so
// that bulk bytes never crowd the socket.
#pragma once

#include <devhost/Channel.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace devhost {

// Data ready to send: the inline bytes, or the memfd that carries them.
struct OutgoingValueData {
    uint32_t size = 0;
    bool inDescriptor = false;
    std::span<const uint8_t> inlineBytes;
    UniqueFd memory;
};

// Nothing, and the reason, when the data is longer than kMaxValueData or the memfd fails.
std::optional<OutgoingValueData> PrepareValueData(std::span<const uint8_t> data, std::string &error);

// Reads `size` bytes: the reader's next bytes, or the whole of `descriptor`. Nothing when the
// lengths do not add up or the descriptor is missing, of another size, or unreadable.
std::optional<std::vector<uint8_t>> TakeValueData(BodyReader &reader, uint32_t size, bool inDescriptor,
                                                  const UniqueFd &descriptor);

} // namespace devhost
