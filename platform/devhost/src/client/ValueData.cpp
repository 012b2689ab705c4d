#include <devhost/ValueData.h>

#include <devhost/SealedMemory.h>

namespace devhost {

std::optional<OutgoingValueData> PrepareValueData(std::span<const uint8_t> data, std::string &error)
{
    if (data.size() > protocol::kMaxValueData) {
        error = "value data of " + std::to_string(data.size()) + " bytes is longer than the registry keeps (" +
                std::to_string(protocol::kMaxValueData) + ")";
        return std::nullopt;
    }
    OutgoingValueData out;
    out.size = static_cast<uint32_t>(data.size());
    if (data.size() <= protocol::kMaxInlineData) {
        out.inlineBytes = data;
        return out;
    }
    out.inDescriptor = true;
    out.memory = SealedMemory({data}, error);
    if (!out.memory) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<uint8_t>> TakeValueData(BodyReader &reader, uint32_t size, bool inDescriptor,
                                                  const UniqueFd &descriptor)
{
    if (!inDescriptor) {
        std::optional<std::span<const uint8_t>> bytes = reader.Bytes(size);
        if (!bytes) {
            return std::nullopt;
        }
        return std::vector<uint8_t>(bytes->begin(), bytes->end());
    }
    if (size > protocol::kMaxValueData) {
        return std::nullopt;
    }
    return ReadSealedMemory(descriptor, size);
}

} // namespace devhost
