// The machine's RAM: 512 MB at physical address 0x10000000, all of it below 4 GB so that a
// device with 32-bit DMA addresses reaches every byte, and room for the channel buffers (8 MB)
// of a device in every slot of the bus. The memfd holds only the pages that were touched. One memfd of this process
// holds it; the kernel maps it once for its own addresses and once for the bus, and a process's mappings of channel
// buffers are mappings of the same file, so what one side writes the others read. The range lies below the PCI windows
// at 0xC0000000, so memory and device regions never meet.
#pragma once

#include <ntddk.h>

#include <cstddef>

namespace kernel {

constexpr ULONG64 kPhysicalMemoryBase = 0x10000000;
constexpr ULONG64 kPhysicalMemorySize = 512ull << 20;

// The memfd's name, as /proc/<pid>/maps shows every mapping of it ("/memfd:<name> (deleted)").
constexpr const char kPhysicalMemoryName[] = "vexlo-physical-memory";

// Bytes that contiguous allocations hold at the moment, whole pages counted.
size_t ContiguousMemoryInUse();

// The memfd behind the machine's memory: physical address kPhysicalMemoryBase + n is byte n of
// it. A host hands it to client processes that map channel buffers.
int PhysicalMemoryFile();

} // namespace kernel
