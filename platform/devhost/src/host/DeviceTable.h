// The machine's plugged devices and the PnP manager's work on them: plug in, add and start,
// publish interfaces; unplug, surprise removal, power cycle, restart. Handles opened on a
// device keep it alive: a surprise-removed device leaves only when its last handle closes.
#pragma once

#include "MachineDescription.h"

#include <devhost/UniqueFd.h>
#include <hardware/SimulatedDevice.h>
#include <kernel/DeviceNode.h>
#include <kernel/FileHandle.h>
#include <kernel/LoadedDriver.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devhost {

// Told of every interface that appears or goes, outside the table's locks.
class InterfaceListener {
public:
    virtual void InterfaceChanged(bool arrived, const GUID &classGuid, const std::u16string &path) = 0;

protected:
    ~InterfaceListener() = default;
};

struct DeviceSummary {
    unsigned slot;
    std::string instanceId;
    std::string state;
    std::string friendlyName;
    std::vector<std::string> interfaces;
    unsigned handles;
    size_t registerWrites;         // writes the device has seen, for checks that nothing is written
    uint64_t interrupts;           // interrupt messages the device raised on the bus
    uint64_t dmaHalves;            // half-buffers it moved by DMA
    std::vector<uint64_t> windows; // physical starts of its memory regions, in order
    std::vector<uint64_t> mapped;  // where the driver maps the device's registers, in address order
    bool timingPage;               // whether it has a timing page to hand readers (TimingPage)
};

struct PluggedDevice;

// One open handle on a device. Close it in the closing process's context; one that is never
// closed is closed in the system's when it goes.
class DeviceHandle {
public:
    DeviceHandle(std::shared_ptr<PluggedDevice> device, std::unique_ptr<kernel::FileHandle> file);
    ~DeviceHandle();
    DeviceHandle(const DeviceHandle &) = delete;
    DeviceHandle &operator=(const DeviceHandle &) = delete;

    kernel::IoResult DeviceIoControl(kernel::Caller &caller, ULONG code, const void *input, ULONG inputLength,
                                     void *output, ULONG outputLength);
    void Close(kernel::Caller &caller);
    // For a process that ended while a request of this handle was still pending.
    void Cleanup(kernel::Caller &caller);

private:
    std::shared_ptr<PluggedDevice> device_;
    std::unique_ptr<kernel::FileHandle> file_;
};

class DeviceTable {
public:
    DeviceTable(kernel::LoadedDriver &driver, InterfaceListener &listener);
    // Removes every device still plugged in, in the order they were plugged.
    ~DeviceTable();
    DeviceTable(const DeviceTable &) = delete;
    DeviceTable &operator=(const DeviceTable &) = delete;

    // Each returns false with `error` saying what went wrong and what to do.
    bool Plug(DeviceSetup setup, unsigned &slot, std::string &error);
    bool Unplug(unsigned slot, std::string &error);
    bool SurpriseRemove(unsigned slot, std::string &error);
    bool PowerCycle(unsigned slot, std::string &error);
    bool Restart(unsigned slot, std::string &error);
    // Stops the device with its handles open, moves its register windows and starts it again.
    bool Rebalance(unsigned slot, std::string &error);
    bool ClockFault(unsigned slot, uint32_t skipBanks, std::chrono::microseconds stall, std::string &error);
    bool SetSignal(unsigned slot, hardware::SignalMode mode, std::string &error);
    void RemoveAll();

    // The first of VX000001, VX000002, ... that no plugged device has.
    std::string UnusedSerial() const;

    std::vector<DeviceSummary> List() const;
    // A read-only descriptor of the device's timing page; empty with `error` when it has none.
    UniqueFd TimingPage(unsigned slot, std::string &error) const;
    std::vector<std::u16string> Interfaces(const GUID &classGuid) const;

    // Opens a handle on the device that published `path`; the status says why there is none.
    NTSTATUS Open(std::u16string_view path, kernel::Caller &caller, ACCESS_MASK access,
                  std::unique_ptr<DeviceHandle> &handle);

private:
    friend class DeviceHandle;

    std::shared_ptr<PluggedDevice> Find(unsigned slot, std::string &error) const;
    // The device present with this serial, or null. Under lock_.
    std::shared_ptr<PluggedDevice> FindSerial(std::string_view serial) const;
    NTSTATUS AddAndStart(PluggedDevice &device, std::string &error);
    // Gives the device a timing page, or says on stderr why it has none.
    void AttachTimingPage(PluggedDevice &device);
    void Publish(PluggedDevice &device);
    void Unpublish(PluggedDevice &device);
    void Forget(const PluggedDevice &device);
    void HandleClosed(const std::shared_ptr<PluggedDevice> &device);

    kernel::LoadedDriver &driver_;
    InterfaceListener &listener_;
    mutable std::mutex lock_;                             // devices_ and each device's published paths
    std::vector<std::shared_ptr<PluggedDevice>> devices_; // in plug order
};

} // namespace devhost
