// A machine of the tests' own: a real device host in a temporary machine root, which this
// process's Win32 calls reach because VEXLO_MACHINE_ROOT names it.
#pragma once

#include "OwnedHandle.h"

#include <HostProcess.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class MachineRoot : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    devhost::test::TemporaryRoot root;
};

class HostMachine : public MachineRoot {
protected:
    void SetUp() override;
    void TearDown() override;

    // The interface paths as the host enumerates them, asked over a connection of its own.
    std::vector<std::u16string> InterfacePaths() const;
    OwnedHandle OpenFirstDevice(DWORD access = GENERIC_READ | GENERIC_WRITE) const;
    // The handles the host counts open on the device in `slot`.
    int OpenHandles(unsigned slot = 1) const;

    std::unique_ptr<devhost::test::HostProcess> host;
};

std::u16string LowerCase(std::u16string text);
