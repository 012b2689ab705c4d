#include "EventDescriptor.h"

#include <fcntl.h>

#include <filesystem>
#include <string>

namespace devhost {

bool IsEventfd(const UniqueFd &descriptor)
{
    std::error_code error;
    std::filesystem::path target =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor.Get()), error);
    return !error && target == "anon_inode:[eventfd]";
}

bool SignalWithoutWaiting(const UniqueFd &descriptor)
{
    int flags = ::fcntl(descriptor.Get(), F_GETFL);
    return flags >= 0 && ((flags & O_NONBLOCK) != 0 || ::fcntl(descriptor.Get(), F_SETFL, flags | O_NONBLOCK) == 0);
}

} // namespace devhost
