#include "Irql.h"

#include "BugCheck.h"

namespace kernel {

namespace {

thread_local KIRQL currentIrql = PASSIVE_LEVEL;

} // namespace

KIRQL RaiseIrql(KIRQL level)
{
    KIRQL previous = currentIrql;
    if (level < previous) {
        BugCheck("IRQL raised from %u to the lower %u", previous, level);
    }
    currentIrql = level;
    return previous;
}

void LowerIrql(KIRQL previous)
{
    if (previous > currentIrql) {
        BugCheck("IRQL lowered from %u to the higher %u", currentIrql, previous);
    }
    currentIrql = previous;
}

} // namespace kernel

extern "C" KIRQL KeGetCurrentIrql(void)
{
    return kernel::currentIrql;
}
