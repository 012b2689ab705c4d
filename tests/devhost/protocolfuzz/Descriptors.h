// Descriptors a client can pass where the host expects an eventfd or a value's memfd: each kind
// a careless or hostile client has at hand. They live for the whole run, so a pipe the host
// writes into is never read and fills up, as it would for a client that forgot about it.
#pragma once

#include "Random.h"

#include <devhost/UniqueFd.h>

#include <vector>

namespace devhost::fuzz {

class Descriptors {
public:
    // What a memfd of the zoo holds: a sealed one of kValueBytes, as a value's data travels.
    static constexpr uint32_t kValueBytes = 70000;

    Descriptors();
    Descriptors(const Descriptors &) = delete;
    Descriptors &operator=(const Descriptors &) = delete;

    // An eventfd as the Win32 layer makes one (EFD_NONBLOCK).
    int Event() const { return event_.Get(); }
    // Any of them: a blocking eventfd whose counter is at its limit, a pipe's write end, memfds,
    // a socket, /dev/null, or the good eventfd.
    int Any(Random &random) const;
    int SealedValue() const { return sealedValue_.Get(); }

private:
    UniqueFd event_;
    UniqueFd saturated_;
    UniqueFd pipeRead_;
    UniqueFd pipeWrite_;
    UniqueFd memory_;
    UniqueFd sealedValue_;
    UniqueFd socket_;
    UniqueFd socketPeer_;
    UniqueFd null_;
};

} // namespace devhost::fuzz
