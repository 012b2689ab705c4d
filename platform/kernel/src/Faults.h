// The kernel's side of fault injection: each faultable operation asks whether this call fails.
#pragma once

namespace kernel::faults {

bool IoSpaceMappingFails();
bool ContiguousAllocationFails();
bool MdlAllocationFails();
bool UserMappingFails();

} // namespace kernel::faults
