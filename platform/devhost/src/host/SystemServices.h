// The system services of the logon session, shared by every client connection: the registry
// over the host's store with its change notifications, and the session's named objects. Each
// connection reaches them through a SystemConnection of its own.
#pragma once

#include "ChangeNotifier.h"
#include "NamedObjects.h"

#include <registry/Store.h>

#include <atomic>
#include <cstdint>

namespace devhost {

class SystemServices {
public:
    // Watches every write committed to `registry` from now until it is destroyed.
    explicit SystemServices(registry::Store &registry) : registry_(registry) { registry_.SetObserver(&notifier_); }
    ~SystemServices() { registry_.SetObserver(nullptr); }
    SystemServices(const SystemServices &) = delete;
    SystemServices &operator=(const SystemServices &) = delete;

    registry::Store &Registry() { return registry_; }
    ChangeNotifier &Notifier() { return notifier_; }
    NamedObjects &Objects() { return objects_; }
    // Names a connection for as long as the host runs; never reused.
    uint64_t NewConnectionId() { return nextConnection_.fetch_add(1); }

private:
    registry::Store &registry_;
    ChangeNotifier notifier_;
    NamedObjects objects_;
    std::atomic<uint64_t> nextConnection_{1};
};

} // namespace devhost
