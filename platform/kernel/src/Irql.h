// Interrupt request levels, tracked per thread: spin locks raise to dispatch level.
#pragma once

#include <ntddk.h>

namespace kernel {

KIRQL RaiseIrql(KIRQL level);
void LowerIrql(KIRQL previous);

} // namespace kernel
