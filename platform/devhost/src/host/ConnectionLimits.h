// How many connections the host serves, per process and in all. Client connections (each served
// on two threads of its own) and administration connections are counted apart, so that an
// administrator can still see and stop a host its clients have filled. The totals are fitted to
// the descriptor limit, which the host first raises as far as the system lets it.
#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace devhost {

struct ConnectionLimits {
    size_t clientsPerProcess = 64;
    size_t clients = 512;
    size_t adminsPerProcess = 8;
    size_t admins = 32;
    rlim_t descriptors = 0; // the descriptor limit they fit in

    // Raises this process's descriptor limit to its hard limit and fits the defaults into it;
    // a process gets at most half of totals that had to shrink.
    static ConnectionLimits ForThisProcess();
};

} // namespace devhost
