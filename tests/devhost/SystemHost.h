// The world of the system-service tests: a real device host in a machine root of its own and
// system clients on it, each one connection, as one process has.
#pragma once

#include "HostProcess.h"

#include <devhost/SystemClient.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <chrono>
#include <memory>

namespace devhost::test {

using Status = protocol::SystemStatus;

class SystemHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        host = std::make_unique<HostProcess>(root);
        ASSERT_TRUE(host->Started()) << host->StartResult().err;
    }

    std::unique_ptr<SystemClient> NewClient() const { return std::make_unique<SystemClient>(host->Paths()); }

    TemporaryRoot root;
    std::unique_ptr<HostProcess> host;
};

inline UniqueFd NewEventfd()
{
    return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

// Whether `event` is signalled within `wait` (at once by default); consumes the signal.
inline bool Signalled(const UniqueFd &event, std::chrono::milliseconds wait = std::chrono::milliseconds(0))
{
    pollfd readable{event.Get(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(wait.count())) != 1) {
        return false;
    }
    eventfd_t drained;
    return ::eventfd_read(event.Get(), &drained) == 0;
}

// Long enough for any machine, short enough that a lost signal fails instead of hanging.
inline constexpr std::chrono::seconds kSignalLimit{10};

} // namespace devhost::test
