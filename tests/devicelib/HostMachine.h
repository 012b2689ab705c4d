// A device host of its own for a test suite: a temporary machine root with a machine
// description, and this process pointed at it as every client process of that machine is.
#pragma once

#include <HostProcess.h>

#include <DeviceDiscovery.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace devicelib::test {

class HostMachine {
public:
    explicit HostMachine(const std::string &description) : machine_(root_.Path() + "/machine.toml")
    {
        std::ofstream(machine_) << description;
        host_ = std::make_unique<devhost::test::HostProcess>(root_, std::vector<std::string>{"--machine", machine_});
        ::setenv("VEXLO_MACHINE_ROOT", root_.Path().c_str(), 1);
    }

    // The host stopped, or killed, and a new one started on the same root.
    void RestartHost(bool kill)
    {
        if (kill) {
            host_->Kill();
        }
        host_.reset();
        host_ = std::make_unique<devhost::test::HostProcess>(root_, std::vector<std::string>{"--machine", machine_});
    }
    ~HostMachine() { ::unsetenv("VEXLO_MACHINE_ROOT"); }

    bool Started() const { return host_->Started(); }
    std::string StartError() const { return host_->StartResult().err; }
    devhost::test::HostProcess &Host() { return *host_; }

    // The lower-cased path of the device with this serial; empty when it is not listed.
    static std::u16string PathOf(const std::u16string &serial)
    {
        for (const ThunderboltWatcher::Device &device : EnumerateDevices()) {
            if (device.serial == serial) {
                return device.path;
            }
        }
        return {};
    }

private:
    devhost::test::TemporaryRoot root_;
    std::string machine_;
    std::unique_ptr<devhost::test::HostProcess> host_;
};

} // namespace devicelib::test
