// Faults that tests can make the kernel produce, to drive a driver's failure paths.
#pragma once

namespace kernel::faults {

// The next `count` I/O-space mappings fail, as when the system runs out of address space.
void FailIoSpaceMappings(unsigned count);

// Clears every pending fault.
void Reset();

} // namespace kernel::faults
