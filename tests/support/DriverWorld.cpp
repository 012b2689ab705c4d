#include "DriverWorld.h"

#include <Driver.h>

#include <kernel/Registry.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::filesystem::path MakeMachineRoot()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vexlo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    return pattern;
}

} // namespace

DriverWorld::DriverWorld(hardware::DeviceDescription description)
    : root(MakeMachineRoot()), registry(std::make_unique<registry::Store>(root / "machine")),
      device(std::move(description))
{
    kernel::SetRegistryStore(registry.get());
    NTSTATUS status = kernel::LoadedDriver::Load(DriverEntry, u"VexloThunderboltDriver", driver);
    if (!NT_SUCCESS(status)) {
        ADD_FAILURE() << "DriverEntry failed " << std::hex << status;
        return;
    }
    node = std::make_unique<kernel::DeviceNode>(*driver, device);
}

DriverWorld::~DriverWorld()
{
    node.reset();
    driver.reset();
    kernel::SetRegistryStore(nullptr);
    registry.reset();
    std::filesystem::remove_all(root);
}

NTSTATUS DriverWorld::Start()
{
    return Start(node->AssignedResources());
}

NTSTATUS DriverWorld::Start(const kernel::ResourceList &translated)
{
    NTSTATUS status = node->Add();
    return NT_SUCCESS(status) ? node->Start(translated) : status;
}

std::unique_ptr<kernel::FileHandle> DriverWorld::Open()
{
    std::unique_ptr<kernel::FileHandle> file;
    NTSTATUS status = kernel::FileHandle::Open(*node, caller, kernel::kFileReadData | kernel::kFileWriteData, file);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return file;
}

kernel::IoResult DriverWorld::Ioctl(kernel::FileHandle &file, ULONG code, const void *input, ULONG inputLength,
                                    void *output, ULONG outputLength)
{
    return file.DeviceIoControl(caller, code, input, inputLength, output, outputLength);
}
