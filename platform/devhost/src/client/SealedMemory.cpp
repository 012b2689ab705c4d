#include <devhost/SealedMemory.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace devhost {

UniqueFd SealedMemory(std::initializer_list<std::span<const uint8_t>> parts, std::string &error)
{
    UniqueFd memory(::memfd_create("vexlo-bulk", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    bool written = static_cast<bool>(memory);
    for (std::span<const uint8_t> part : parts) {
        size_t done = 0;
        while (written && done < part.size()) {
            ssize_t wrote = ::write(memory.Get(), part.data() + done, part.size() - done);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            written = wrote > 0;
            done += written ? static_cast<size_t>(wrote) : 0;
        }
    }
    if (!written || ::fcntl(memory.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        error = std::string("cannot pass the bytes in memory: ") + std::strerror(errno);
        return UniqueFd();
    }
    return memory;
}

std::optional<std::vector<uint8_t>> ReadSealedMemory(const UniqueFd &memory, uint64_t size)
{
    struct stat status {};
    if (!memory || ::fstat(memory.Get(), &status) != 0 || static_cast<uint64_t>(status.st_size) != size) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(size);
    size_t read = 0;
    while (read < bytes.size()) {
        ssize_t done = ::pread(memory.Get(), bytes.data() + read, bytes.size() - read, static_cast<off_t>(read));
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return std::nullopt;
        }
        read += static_cast<size_t>(done);
    }
    return bytes;
}

} // namespace devhost
