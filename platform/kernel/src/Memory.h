// A framework memory object over a locked user buffer: the buffer stays reachable for the
// kernel as long as the object, a child of its request, lives.
#pragma once

#include "Object.h"

#include <kernel/Caller.h>

#include <memory>

namespace kernel {

class FxMemory final : public FxObject {
public:
    FxMemory(FxObject *parent, std::unique_ptr<LockedUserBuffer> locked, size_t length);

    void *Buffer() const { return locked_->KernelAddress(); }
    size_t Length() const { return length_; }

private:
    ~FxMemory() override = default;

    std::unique_ptr<LockedUserBuffer> locked_;
    size_t length_;
};

} // namespace kernel
