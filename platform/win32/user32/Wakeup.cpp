#include "Wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace user32 {

std::optional<Wakeup> Wakeup::Make()
{
    int descriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    return Wakeup(descriptor);
}

Wakeup::Wakeup(Wakeup &&other) noexcept : descriptor_(other.descriptor_)
{
    other.descriptor_ = -1;
}

Wakeup::~Wakeup()
{
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

void Wakeup::Signal() const
{
    // Fails only with the counter at its limit, which is signalled already.
    (void)::eventfd_write(descriptor_, 1);
}

void Wakeup::Drain() const
{
    eventfd_t drained;
    (void)::eventfd_read(descriptor_, &drained);
}

} // namespace user32
