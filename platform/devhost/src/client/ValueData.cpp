#include <devhost/ValueData.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    out.memory = UniqueFd(::memfd_create("vexlo-value", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    size_t written = 0;
    while (out.memory && written < data.size()) {
        ssize_t done = ::write(out.memory.Get(), data.data() + written, data.size() - written);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            break;
        }
        written += static_cast<size_t>(done);
    }
    // Sealed, so that the receiver reads exactly what was sent.
    if (!out.memory || written != data.size() ||
        ::fcntl(out.memory.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error = std::string("cannot pass value data in memory: ") + std::strerror(errno);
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
    struct stat status {};
    if (!descriptor || size > protocol::kMaxValueData || ::fstat(descriptor.Get(), &status) != 0 ||
        status.st_size != static_cast<off_t>(size)) {
        return std::nullopt;
    }
    std::vector<uint8_t> data(size);
    size_t read = 0;
    while (read < data.size()) {
        ssize_t done = ::pread(descriptor.Get(), data.data() + read, data.size() - read, static_cast<off_t>(read));
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return std::nullopt;
        }
        read += static_cast<size_t>(done);
    }
    return data;
}

} // namespace devhost
