// What a bus-mastering device reaches of the machine's memory: physical addresses, never the
// addresses a driver uses. The bus hands each device its port when the device is plugged in.
#pragma once

#include <ntddk.h>

#include <cstddef>

namespace kernel {

class DmaPort {
public:
    // Copies between the device and physical memory; false (and nothing copied) when any part of
    // the range is not memory of this machine.
    virtual bool Read(ULONG64 physicalAddress, void *buffer, size_t length) const = 0;
    virtual bool Write(ULONG64 physicalAddress, const void *buffer, size_t length) = 0;

protected:
    ~DmaPort() = default;
};

} // namespace kernel
