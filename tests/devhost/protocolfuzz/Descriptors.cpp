#include "Descriptors.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <stdexcept>
#include <string>

namespace devhost::fuzz {

namespace {

UniqueFd Checked(int fd, const char *what)
{
    if (fd < 0) {
        throw std::runtime_error(std::string("cannot make ") + what);
    }
    return UniqueFd(fd);
}

} // namespace

Descriptors::Descriptors()
    : event_(Checked(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "an eventfd")),
      saturated_(Checked(::eventfd(0, EFD_CLOEXEC), "a blocking eventfd")),
      null_(Checked(::open("/dev/null", O_RDWR | O_CLOEXEC), "/dev/null"))
{
    // A write of one more to this counter blocks until someone reads it, which nobody does.
    (void)::eventfd_write(saturated_.Get(), 0xFFFFFFFFFFFFFFFEull);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    pipeRead_.Reset(ends[0]);
    pipeWrite_.Reset(ends[1]);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        throw std::runtime_error("cannot make a socket pair");
    }
    socket_.Reset(pair[0]);
    socketPeer_.Reset(pair[1]);
    memory_ = Checked(::memfd_create("fuzz-memory", MFD_CLOEXEC), "a memfd");
    (void)::ftruncate(memory_.Get(), 4096);
    sealedValue_ = Checked(::memfd_create("fuzz-value", MFD_CLOEXEC | MFD_ALLOW_SEALING), "a sealed memfd");
    (void)::ftruncate(sealedValue_.Get(), kValueBytes);
    (void)::fcntl(sealedValue_.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
}

int Descriptors::Any(Random &random) const
{
    const int kinds[] = {event_.Get(),  saturated_.Get(),   pipeWrite_.Get(), memory_.Get(),
                         socket_.Get(), sealedValue_.Get(), null_.Get()};
    return kinds[random.Below(sizeof(kinds) / sizeof(kinds[0]))];
}

} // namespace devhost::fuzz
