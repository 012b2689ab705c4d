// What the kernel needs from a device on the PCI bus: its memory regions, its configuration
// space and register accesses. Simulated devices implement it; the kernel routes the driver's
// register accessors and bus-interface calls here, so the device sees every access. In return
// the bus gives the device its port to the machine's memory.
#pragma once

#include <kernel/DmaPort.h>

#include <ntddk.h>

#include <cstdint>
#include <vector>

namespace kernel {

// Result of a register write, so that a following barrier can be attributed to it.
using AccessId = uint64_t;

// The device's message-signalled interrupt: raising it is the write the device makes to the
// message address; the kernel serves it with the connected service routine.
class InterruptLine {
public:
    virtual void Raise() = 0;

protected:
    ~InterruptLine() = default;
};

class BusDevice {
public:
    // Byte lengths of the memory regions (base address registers), in resource-list order.
    virtual std::vector<ULONG> MemoryRegionLengths() const = 0;

    // Configuration space; each returns the number of bytes transferred.
    virtual ULONG ReadConfigSpace(ULONG offset, void *buffer, ULONG length) = 0;
    virtual ULONG WriteConfigSpace(ULONG offset, const void *buffer, ULONG length) = 0;

    // A single access of 1, 2, 4, 8, 16 or 32 bytes at a byte offset inside region `region`.
    virtual void ReadRegister(ULONG region, ULONG offset, void *value, ULONG width) = 0;
    virtual AccessId WriteRegister(ULONG region, ULONG offset, const void *value, ULONG width) = 0;

    // A full barrier followed the write `access` on the writing thread.
    virtual void BarrierAfter(AccessId access) = 0;

    // The bus hands the device its interrupt when it plugs it in, and nullptr when it unplugs it.
    virtual void ConnectInterruptLine(InterruptLine * /*line*/) {}

    // The bus removes or restores the device's power (D3 and back to D0); a device that keeps
    // its state without power need not care.
    virtual void SetPowered(bool /*powered*/) {}

    // The bus connects the device's DMA to the machine's memory when it plugs the device in, and
    // disconnects it (nullptr) when it unplugs it; a device that does no DMA need not care.
    virtual void ConnectDma(DmaPort * /*port*/) {}

protected:
    ~BusDevice() = default;
};

} // namespace kernel
