// What drivers hold at this moment, as the kernel's verifier counts it: memory, MDLs, mappings
// and framework objects. The verifier stops the kernel when a driver unloads with any of them;
// the machine's status shows them at any time, so a test can see a device's removal give back
// what the device took.
#pragma once

#include <cstddef>

namespace kernel {

struct DriverHoldings {
    size_t contiguousBytes = 0; // MmAllocateContiguousMemorySpecifyCache, still allocated
    size_t mdls = 0;
    size_t stringBuffers = 0;
    size_t ioSpaceMappings = 0;
    size_t userMappings = 0;     // channel buffers mapped into client processes
    size_t frameworkObjects = 0; // framework objects not yet gone, the driver's own included
};

DriverHoldings CurrentHoldings();

} // namespace kernel
