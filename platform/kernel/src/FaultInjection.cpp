#include <kernel/FaultInjection.h>

#include "Faults.h"

#include <atomic>

namespace kernel::faults {

namespace {

std::atomic<unsigned> ioSpaceMappings{0};      // failing calls left
std::atomic<unsigned> contiguousAllocation{0}; // calls up to and including the failing one
std::atomic<unsigned> mdlAllocation{0};
std::atomic<unsigned> userMapping{0};

// Counts one call against a fault: returns the count before the call and lowers it, down to 0.
unsigned CountCall(std::atomic<unsigned> &counter)
{
    unsigned count = counter.load();
    while (count != 0 && !counter.compare_exchange_weak(count, count - 1)) {}
    return count;
}

} // namespace

void FailIoSpaceMappings(unsigned count)
{
    ioSpaceMappings.store(count);
}

void FailContiguousAllocation(unsigned nth)
{
    contiguousAllocation.store(nth);
}

void FailMdlAllocation(unsigned nth)
{
    mdlAllocation.store(nth);
}

void FailUserMapping(unsigned nth)
{
    userMapping.store(nth);
}

void Reset()
{
    ioSpaceMappings.store(0);
    contiguousAllocation.store(0);
    mdlAllocation.store(0);
    userMapping.store(0);
}

bool IoSpaceMappingFails()
{
    return CountCall(ioSpaceMappings) != 0;
}

bool ContiguousAllocationFails()
{
    return CountCall(contiguousAllocation) == 1;
}

bool MdlAllocationFails()
{
    return CountCall(mdlAllocation) == 1;
}

bool UserMappingFails()
{
    return CountCall(userMapping) == 1;
}

} // namespace kernel::faults
