// What this process has mapped of the machine's memory, read from /proc/self/maps: the real
// mappings, not the kernel's idea of them.
#pragma once

#include <kernel/PhysicalMemory.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>

// Bytes of the machine's memory mapped in this process besides the kernel's own two views.
inline size_t UserMappedPhysicalMemory()
{
    // The kernel's views exist from the memory's first use on; this makes sure they do.
    (void)kernel::ContiguousMemoryInUse();

    const std::string name = std::string("/memfd:") + kernel::kPhysicalMemoryName;
    std::ifstream maps("/proc/self/maps");
    size_t bytes = 0;
    for (std::string line; std::getline(maps, line);) {
        uintptr_t low = 0;
        uintptr_t high = 0;
        if (line.find(name) != std::string::npos &&
            std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &low, &high) == 2) {
            bytes += high - low;
        }
    }
    return bytes - 2 * kernel::kPhysicalMemorySize;
}
