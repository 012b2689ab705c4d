#include "DriverWorld.h"

#include <Driver.h>

#include <gtest/gtest.h>

DriverWorld::DriverWorld(hardware::DeviceDescription description) : device(std::move(description))
{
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
