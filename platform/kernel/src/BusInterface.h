// The state behind a device's bus interface: which device it reaches and how often it is held.
#pragma once

#include <kernel/BusDevice.h>

#include <atomic>

namespace kernel {

struct BusInterfaceContext {
    BusDevice *bus = nullptr;
    std::atomic<LONG> references{0};
};

} // namespace kernel
