#include "ConnectionLimits.h"

#include <algorithm>

namespace devhost {

namespace {

// Descriptors the host keeps for itself: the registry, the devices' memory and events, its
// sockets, log and event loop, with room to spare.
constexpr rlim_t kOwnDescriptors = 64;
// A client connection's socket and request event, and what its requests hold for a while
// (mapped memory, events), on average.
constexpr rlim_t kDescriptorsPerClient = 4;

} // namespace

ConnectionLimits ConnectionLimits::ForThisProcess()
{
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    // The host waits with epoll and poll only, so a limit beyond FD_SETSIZE costs it nothing.
    if (descriptors.rlim_cur < descriptors.rlim_max) {
        rlimit raised{descriptors.rlim_max, descriptors.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            descriptors = raised;
        }
    }
    ConnectionLimits limits;
    limits.descriptors = descriptors.rlim_cur;
    rlim_t spare = descriptors.rlim_cur > kOwnDescriptors ? descriptors.rlim_cur - kOwnDescriptors : 0;
    limits.admins = std::clamp<size_t>(spare / 8, 1, limits.admins);
    limits.clients =
        std::clamp<size_t>((spare - std::min<rlim_t>(spare, limits.admins)) / kDescriptorsPerClient, 1, limits.clients);
    // However few the host may serve, one process alone never takes them all.
    limits.clientsPerProcess = std::clamp<size_t>(limits.clients / 2, 1, limits.clientsPerProcess);
    limits.adminsPerProcess = std::clamp<size_t>(limits.admins / 2, 1, limits.adminsPerProcess);
    return limits;
}

} // namespace devhost
