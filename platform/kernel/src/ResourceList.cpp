// Framework resource lists over the descriptors the PnP manager assigned.
#include "ResourceList.h"

namespace kernel {

FxResourceList::FxResourceList(FxObject *parent, ResourceList descriptors)
    : FxObject(FxType::CmResList, parent), descriptors_(std::move(descriptors))
{
}

} // namespace kernel

using namespace kernel;

namespace {

FxResourceList *ListFromHandle(WDFCMRESLIST list)
{
    return FxObject::FromHandle<FxResourceList>(list, FxType::CmResList);
}

} // namespace

extern "C" ULONG WdfCmResourceListGetCount(WDFCMRESLIST List)
{
    return static_cast<ULONG>(ListFromHandle(List)->Descriptors().size());
}

extern "C" PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index)
{
    auto &descriptors = ListFromHandle(List)->Descriptors();
    if (Index >= descriptors.size() || !descriptors[Index]) {
        return nullptr;
    }
    return &*descriptors[Index];
}
