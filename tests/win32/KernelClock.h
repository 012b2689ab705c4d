// The kernel's performance counter, from a file of its own: the kernel's headers and the Win32
// ones do not meet in one translation unit.
#pragma once

#include <cstdint>

int64_t KernelPerformanceCounter(int64_t *frequency);
