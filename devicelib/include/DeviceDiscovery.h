// Finding the audio interfaces that are present, opening them, and identifying each by the
// device information its driver reports.
#pragma once

#include <ThunderboltWatcher.h>

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Shared ownership of one open device handle; the handle is closed when the last owner lets
// go. An empty DeviceHandle stands for INVALID_HANDLE_VALUE.
class DeviceHandle {
public:
    DeviceHandle() = default;
    // Takes ownership of an open handle.
    explicit DeviceHandle(HANDLE handle);

    HANDLE get() const { return handle_ ? handle_.get() : INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return static_cast<bool>(handle_); }
    void reset() { handle_.reset(); }

private:
    std::shared_ptr<void> handle_;
};

// Opens the device for synchronous reading and writing, shared with any other handle; empty
// when the device cannot be opened.
DeviceHandle OpenDeviceHandle(const std::u16string &path);

// The lower-cased paths of the present interfaces of the driver's class, in enumeration order.
std::vector<std::u16string> EnumerateDevicePaths();

// The device's identity, asked through a handle of its own that is closed before returning;
// no value when the device cannot be opened or does not answer. Throws std::range_error("bad
// conversion") when a text the device reports is not valid UTF-8.
std::optional<ThunderboltWatcher::Device> QueryDeviceInfo(const std::u16string &path);

// Every present device that answers, sorted by serial (UTF-16 code units as unsigned numbers).
// Throws as QueryDeviceInfo does.
std::vector<ThunderboltWatcher::Device> EnumerateDevices();

// Each UTF-16 unit through the C library's wide lower-case mapping, as the device-change
// notifications' paths are compared.
std::u16string LowerCasePath(const std::u16string &path);
