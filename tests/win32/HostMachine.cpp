#include "HostMachine.h"

#include <cstdlib>

void MachineRoot::SetUp()
{
    ASSERT_EQ(::setenv("VEXLO_MACHINE_ROOT", root.Path().c_str(), 1), 0);
}

void MachineRoot::TearDown()
{
    ::unsetenv("VEXLO_MACHINE_ROOT");
}

void HostMachine::SetUp()
{
    MachineRoot::SetUp();
    host = std::make_unique<devhost::test::HostProcess>(root);
    ASSERT_TRUE(host->Started()) << host->StartResult().err;
}

void HostMachine::TearDown()
{
    host.reset();
    MachineRoot::TearDown();
}

std::vector<std::u16string> HostMachine::InterfacePaths() const
{
    devhost::Client client = host->Connect();
    auto paths = client.EnumerateInterfaces(devhost::test::kAudioInterface);
    EXPECT_TRUE(paths) << client.LastError();
    return paths.value_or(std::vector<std::u16string>());
}

OwnedHandle HostMachine::OpenFirstDevice(DWORD access) const
{
    std::vector<std::u16string> paths = InterfacePaths();
    EXPECT_FALSE(paths.empty());
    OwnedHandle device(paths.empty() ? INVALID_HANDLE_VALUE
                                     : CreateFileW(paths.front().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                   nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(device) << "CreateFileW failed with " << GetLastError();
    return device;
}

int HostMachine::OpenHandles(unsigned slot) const
{
    nlohmann::json devices = host->Admin({"devices"});
    for (const nlohmann::json &device : devices["devices"]) {
        if (device["slot"] == slot) {
            return device["handles"].get<int>();
        }
    }
    return -1;
}

std::u16string LowerCase(std::u16string text)
{
    for (char16_t &unit : text) {
        if (unit >= u'A' && unit <= u'Z') {
            unit = static_cast<char16_t>(unit - u'A' + u'a');
        }
    }
    return text;
}
