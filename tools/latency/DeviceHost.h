// The device host the benchmark streams from: one it starts in a temporary machine root of its
// own (with a device that offers 256 channels at every rate), or the one serving a given root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace latency {

struct HostDevice {
    unsigned slot;
    std::u16string path;
    std::string serial;
    bool timingPage; // whether the host has a timing page for it (devhost::TimingPageFile::Open)
};

class DeviceHost {
public:
    // Starts `program` (vexlo-devhost) in a new machine root under the temporary folder.
    static std::unique_ptr<DeviceHost> Start(const std::filesystem::path &program, std::string &error);
    // The host already serving `root`.
    static std::unique_ptr<DeviceHost> Attach(const std::filesystem::path &root, std::string &error);
    // Stops a host this object started and removes its root.
    ~DeviceHost();
    DeviceHost(const DeviceHost &) = delete;
    DeviceHost &operator=(const DeviceHost &) = delete;

    pid_t Pid() const { return pid_; }
    const std::filesystem::path &Root() const { return root_; }
    bool Owned() const { return !program_.empty(); }

    // The device with this serial, or the first one for an empty serial.
    std::optional<HostDevice> FindDevice(const std::string &serial, std::string &error) const;
    // Makes the device's record channels carry what it plays.
    bool SetLoopback(unsigned slot, std::string &error) const;

private:
    DeviceHost(std::filesystem::path root, std::filesystem::path program)
        : root_(std::move(root)), program_(std::move(program))
    {
    }
    bool ReadPid(std::string &error);

    std::filesystem::path root_;
    std::filesystem::path program_; // empty for a host this object did not start
    pid_t pid_ = 0;
};

} // namespace latency
