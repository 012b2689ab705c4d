// A framework resource list: the descriptors handed to prepare and release hardware.
#pragma once

#include "Object.h"

#include <kernel/PciBus.h>

namespace kernel {

class FxResourceList final : public FxObject {
public:
    FxResourceList(FxObject *parent, ResourceList descriptors);

    ResourceList &Descriptors() { return descriptors_; }

private:
    ~FxResourceList() override = default;

    ResourceList descriptors_;
};

} // namespace kernel
