// What this process has mapped of the machine's memory, read from /proc/self/maps: the real
// mappings, not the kernel's idea of them.
#pragma once

#include <cstddef>

// Bytes of the machine's memory mapped in this process besides the kernel's own two views.
size_t UserMappedPhysicalMemory();
