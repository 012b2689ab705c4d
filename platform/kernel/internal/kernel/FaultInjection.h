// Faults that tests can make the kernel produce, to drive a driver's failure paths.
#pragma once

namespace kernel::faults {

// The next `count` I/O-space mappings fail, as when the system runs out of address space.
void FailIoSpaceMappings(unsigned count);

// The `nth` call from now (1 = the next one) fails; the others succeed.
// A contiguous allocation returns NULL, as when physical memory is fragmented.
void FailContiguousAllocation(unsigned nth);
// IoAllocateMdl returns NULL, as when nonpaged pool runs out.
void FailMdlAllocation(unsigned nth);
// A user-mode MmMapLockedPagesSpecifyCache raises, as when the process runs out of address space.
void FailUserMapping(unsigned nth);

// Clears every pending fault.
void Reset();

} // namespace kernel::faults
