// Framework collections: an ordered list of object handles, each referenced while it is held.
#include "Object.h"

#include <algorithm>
#include <vector>

namespace kernel {

namespace {

class FxCollection final : public FxObject {
public:
    explicit FxCollection(FxObject *parent) : FxObject(FxType::Collection, parent) {}

    ULONG Count()
    {
        std::lock_guard lock(lock_);
        return static_cast<ULONG>(items_.size());
    }

    void Add(FxObject *item)
    {
        item->Reference();
        std::lock_guard lock(lock_);
        items_.push_back(item);
    }

    void Remove(FxObject *item)
    {
        {
            std::lock_guard lock(lock_);
            auto it = std::find(items_.begin(), items_.end(), item);
            if (it == items_.end()) {
                return;
            }
            items_.erase(it);
        }
        item->Dereference();
    }

    FxObject *At(ULONG index)
    {
        std::lock_guard lock(lock_);
        return index < items_.size() ? items_[index] : nullptr;
    }

private:
    ~FxCollection() override = default;

    void OnDelete() override
    {
        std::vector<FxObject *> items;
        {
            std::lock_guard lock(lock_);
            items.swap(items_);
        }
        for (FxObject *item : items) {
            item->Dereference();
        }
    }

    std::mutex lock_;
    std::vector<FxObject *> items_;
};

FxCollection *CollectionFromHandle(WDFCOLLECTION handle)
{
    return FxObject::FromHandle<FxCollection>(handle, FxType::Collection);
}

} // namespace

} // namespace kernel

using namespace kernel;

extern "C" NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES CollectionAttributes, WDFCOLLECTION *Collection)
{
    if (Collection == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *collection = new FxCollection(ParentFromAttributes(CollectionAttributes));
    collection->SetCreationSite(__builtin_return_address(0));
    return CompleteCreation(collection, CollectionAttributes, Collection);
}

extern "C" ULONG WdfCollectionGetCount(WDFCOLLECTION Collection)
{
    return CollectionFromHandle(Collection)->Count();
}

extern "C" NTSTATUS WdfCollectionAdd(WDFCOLLECTION Collection, WDFOBJECT Object)
{
    CollectionFromHandle(Collection)->Add(FxObject::FromHandle(Object));
    return STATUS_SUCCESS;
}

extern "C" void WdfCollectionRemove(WDFCOLLECTION Collection, WDFOBJECT Item)
{
    CollectionFromHandle(Collection)->Remove(FxObject::FromHandle(Item));
}

extern "C" void WdfCollectionRemoveItem(WDFCOLLECTION Collection, ULONG Index)
{
    FxCollection *collection = CollectionFromHandle(Collection);
    if (FxObject *item = collection->At(Index)) {
        collection->Remove(item);
    }
}

extern "C" WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION Collection, ULONG Index)
{
    FxObject *item = CollectionFromHandle(Collection)->At(Index);
    return item != nullptr ? item->Handle() : nullptr;
}
