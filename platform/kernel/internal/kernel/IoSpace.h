// What drivers have mapped of the devices' memory regions (MmMapIoSpaceEx), for the PnP manager
// and the administration of the machine.
#pragma once

#include <kernel/BusDevice.h>

#include <vector>

namespace kernel {

// The physical addresses at which the mappings of `device` that are still in place were made,
// in the order of their kernel addresses.
std::vector<ULONG64> MappedIoSpace(const BusDevice &device);

} // namespace kernel
