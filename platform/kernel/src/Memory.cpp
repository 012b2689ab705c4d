#include "Memory.h"

namespace kernel {

FxMemory::FxMemory(FxObject *parent, std::unique_ptr<LockedUserBuffer> locked, size_t length)
    : FxObject(FxType::Memory, parent), locked_(std::move(locked)), length_(length)
{
}

} // namespace kernel

extern "C" PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t *BufferSize)
{
    auto *memory = kernel::FxObject::FromHandle<kernel::FxMemory>(Memory, kernel::FxType::Memory);
    if (BufferSize != nullptr) {
        *BufferSize = memory->Length();
    }
    return memory->Buffer();
}
