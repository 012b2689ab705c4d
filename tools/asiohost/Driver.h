// The chosen driver as a host holds it: the thread's COM apartment, and the driver object made
// through COM from the class id the ASIO list gives, released when the host is done with it.
#pragma once

#include "DriverList.h"

#include <iasiodrv.h>

#include <string>

namespace asiohost {

// Exit codes a person (or a script) can tell apart.
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 1,        // bad options, unreadable files
    kExitNoDriver = 2,     // nothing registered, or not the one asked for
    kExitCannotCreate = 3, // registered, but COM cannot make it (module missing or broken)
    kExitInitFailed = 4,   // the driver refused init
    kExitStreamFailed = 5, // buffers or the stream could not be set up or ran into an error
    kExitCheckFailed = 6,  // loopback or conformance found a fault
};

// One COM apartment for the calling thread, left when it goes.
class ComApartment {
public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment &) = delete;
    ComApartment &operator=(const ComApartment &) = delete;
    bool Joined() const { return joined_; }

private:
    bool joined_;
};

// A driver object; released when it goes.
class DriverObject {
public:
    DriverObject() = default;
    explicit DriverObject(IASIO *driver) : driver_(driver) {}
    DriverObject(DriverObject &&other) noexcept : driver_(other.driver_) { other.driver_ = nullptr; }
    DriverObject &operator=(DriverObject &&other) noexcept;
    ~DriverObject() { Release(); }
    DriverObject(const DriverObject &) = delete;
    DriverObject &operator=(const DriverObject &) = delete;

    IASIO *operator->() const { return driver_; }
    IASIO *get() const { return driver_; }
    explicit operator bool() const { return driver_ != nullptr; }
    void Release();

    // The driver's own text for its last error.
    std::string ErrorMessage() const;

private:
    IASIO *driver_ = nullptr;
};

// The registered driver named `name` (any case), or the first one when `name` is empty.
bool ChooseDriver(const std::string &name, InstalledDriver &chosen, std::string &error);

// A new object of the driver; empty with `error` (and its exit code) when COM cannot make it.
DriverObject CreateDriver(const InstalledDriver &driver, std::string &error, int &exitCode);

// Created and initialised, as a host does before anything else.
DriverObject OpenDriver(const std::string &name, std::string &error, int &exitCode);

} // namespace asiohost
