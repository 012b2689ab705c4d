// The IOCTL fuzzer: each input is a sequence of operations that two client processes, the
// device and the machine's power play against the driver in this process (see Session). The
// world is built once and rebuilt every so many inputs and after a surprise removal, so that
// the kernel's checks at device removal and driver unload run too.
#include "Session.h"
#include "Violation.h"

#include <kernel/Registry.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

constexpr unsigned kInputsPerWorld = 1000;

void ThreadThatEndsAtOnce(PVOID)
{
}

// A thread's body, referenced for the process's life: the handle of another object type the
// clients offer as a bank event.
PVOID ThreadObject()
{
    static PVOID thread = [] {
        HANDLE handle = nullptr;
        PVOID body = nullptr;
        if (PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadThatEndsAtOnce,
                                 nullptr) != STATUS_SUCCESS ||
            ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &body, nullptr) !=
                STATUS_SUCCESS) {
            Violation("the thread object for the handle pool could not be created");
        }
        ZwClose(handle);
        return body;
    }();
    return thread;
}

class Worlds {
public:
    DriverWorld &Current()
    {
        if (!world_ || inputs_ == kInputsPerWorld || world_->node->State() != kernel::DeviceState::Started) {
            Rebuild();
        }
        ++inputs_;
        return *world_;
    }

private:
    void Rebuild()
    {
        world_.reset();
        hardware::DeviceDescription description = hardware::DefaultDeviceDescription();
        // Banks end when an input says so, never by the clock.
        description.manualClock = true;
        world_ = std::make_unique<DriverWorld>(description);
        NTSTATUS status = world_->driver != nullptr ? world_->Start() : STATUS_UNSUCCESSFUL;
        if (status != STATUS_SUCCESS) {
            Violation("the driver and device did not start: %#x", static_cast<unsigned>(status));
        }
        inputs_ = 0;
    }

    std::unique_ptr<DriverWorld> world_;
    unsigned inputs_ = 0;
};

Worlds &TheWorlds()
{
    static Worlds *worlds = new Worlds();
    return *worlds;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput input(data, size);
    DriverWorld &world = TheWorlds().Current();
    Session session(world, ThreadObject());
    session.Run(input);
    return 0;
}
