#include "Object.h"

#include "BugCheck.h"
#include "Irql.h"
#include "Verifier.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <shared_mutex>
#include <unordered_set>

namespace kernel {

namespace {

constexpr std::align_val_t kContextAlignment{16};

// Every live object, so that a stale handle is recognised without reading freed memory.
struct LiveObjects {
    std::shared_mutex lock;
    std::unordered_set<const FxObject *> objects;
};

LiveObjects &Live()
{
    static LiveObjects live;
    return live;
}

} // namespace

const char *FxTypeName(FxType type)
{
    switch (type) {
    case FxType::Driver: return "WDFDRIVER";
    case FxType::Device: return "WDFDEVICE";
    case FxType::Queue: return "WDFQUEUE";
    case FxType::Request: return "WDFREQUEST";
    case FxType::FileObject: return "WDFFILEOBJECT";
    case FxType::SpinLock: return "WDFSPINLOCK";
    case FxType::Collection: return "WDFCOLLECTION";
    case FxType::CmResList: return "WDFCMRESLIST";
    case FxType::Key: return "WDFKEY";
    case FxType::Interrupt: return "WDFINTERRUPT";
    case FxType::Memory: return "WDFMEMORY";
    case FxType::Timer: return "WDFTIMER";
    case FxType::WaitLock: return "WDFWAITLOCK";
    }
    return "?";
}

FxObject::FxObject(FxType type, FxObject *parent) : type_(type), parent_(parent)
{
    {
        std::unique_lock lock(Live().lock);
        Live().objects.insert(this);
    }
    if (parent_ != nullptr) {
        parent_->AddChild(this);
    }
}

FxObject::~FxObject()
{
    {
        std::unique_lock lock(Live().lock);
        Live().objects.erase(this);
    }
    for (const TypedContext &context : contexts_) {
        ::operator delete(context.memory, kContextAlignment);
    }
}

FxObject *FxObject::FromHandle(WDFOBJECT handle)
{
    auto *object = static_cast<FxObject *>(handle);
    bool live;
    {
        std::shared_lock lock(Live().lock);
        live = object != nullptr && Live().objects.contains(object);
    }
    if (!live) {
        BugCheck("invalid framework handle %p", handle);
    }
    return object;
}

void FxObject::CheckType(FxType expected) const
{
    if (type_ != expected) {
        BugCheck("handle %p is a %s, not a %s", static_cast<const void *>(this), FxTypeName(type_),
                 FxTypeName(expected));
    }
}

NTSTATUS FxObject::ApplyAttributes(const WDF_OBJECT_ATTRIBUTES *attributes)
{
    if (attributes == nullptr) {
        return STATUS_SUCCESS;
    }
    if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    cleanup_ = attributes->EvtCleanupCallback;
    destroy_ = attributes->EvtDestroyCallback;
    executionLevel_ = attributes->ExecutionLevel;
    synchronizationScope_ = attributes->SynchronizationScope;
    if (attributes->ContextTypeInfo != nullptr) {
        size_t size = std::max(attributes->ContextTypeInfo->ContextSize, attributes->ContextSizeOverride);
        void *memory = ::operator new(size, kContextAlignment, std::nothrow);
        if (memory == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(memory, 0, size);
        contexts_.push_back({attributes->ContextTypeInfo->UniqueType, memory});
    }
    return STATUS_SUCCESS;
}

PVOID FxObject::Context(PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo) const
{
    for (const TypedContext &context : contexts_) {
        if (context.typeInfo == typeInfo) {
            return context.memory;
        }
    }
    return nullptr;
}

WDF_EXECUTION_LEVEL FxObject::ExecutionLevel() const
{
    for (const FxObject *object = this; object != nullptr; object = object->parent_) {
        if (object->executionLevel_ == WdfExecutionLevelPassive ||
            object->executionLevel_ == WdfExecutionLevelDispatch) {
            return object->executionLevel_;
        }
    }
    return WdfExecutionLevelDispatch;
}

WDF_SYNCHRONIZATION_SCOPE FxObject::SynchronizationScope() const
{
    for (const FxObject *object = this; object != nullptr; object = object->parent_) {
        if (object->synchronizationScope_ == WdfSynchronizationScopeDevice ||
            object->synchronizationScope_ == WdfSynchronizationScopeQueue ||
            object->synchronizationScope_ == WdfSynchronizationScopeNone) {
            return object->synchronizationScope_;
        }
    }
    return WdfSynchronizationScopeNone;
}

FxObject *FxObject::SynchronizationOwner()
{
    WDF_SYNCHRONIZATION_SCOPE scope = SynchronizationScope();
    FxType owner = scope == WdfSynchronizationScopeDevice ? FxType::Device : FxType::Queue;
    if (scope == WdfSynchronizationScopeNone) {
        return nullptr;
    }
    for (FxObject *object = this; object != nullptr; object = object->parent_) {
        if (object->type_ == owner) {
            return object;
        }
    }
    return nullptr;
}

CallbackSerialization::CallbackSerialization(FxObject *object)
    : owner_(object != nullptr ? object->SynchronizationOwner() : nullptr)
{
    if (owner_ == nullptr) {
        return;
    }
    if (owner_->ExecutionLevel() == WdfExecutionLevelDispatch) {
        previousIrql_ = RaiseIrql(DISPATCH_LEVEL);
        raised_ = true;
    }
    owner_->callbackLock_.lock();
}

CallbackSerialization::~CallbackSerialization()
{
    if (owner_ == nullptr) {
        return;
    }
    owner_->callbackLock_.unlock();
    if (raised_) {
        LowerIrql(previousIrql_);
    }
}

void FxObject::Reference()
{
    references_.fetch_add(1, std::memory_order_relaxed);
}

void FxObject::Dereference()
{
    LONG remaining = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining < 0) {
        BugCheck("%s %p dereferenced below zero", FxTypeName(type_), static_cast<void *>(this));
    }
    if (remaining == 0) {
        if (destroy_ != nullptr) {
            destroy_(Handle());
        }
        delete this;
    }
}

void FxObject::ReferenceTagged(PVOID tag, LONG line, PCSTR file)
{
    {
        std::lock_guard lock(childrenLock_);
        taggedReferences_.push_back({tag, line, file});
    }
    Reference();
}

void FxObject::DereferenceTagged(PVOID tag)
{
    {
        std::lock_guard lock(childrenLock_);
        auto it = std::find_if(taggedReferences_.begin(), taggedReferences_.end(),
                               [tag](const TaggedReference &reference) { return reference.tag == tag; });
        if (it != taggedReferences_.end()) {
            taggedReferences_.erase(it);
        }
    }
    Dereference();
}

std::string FxObject::Describe() const
{
    char text[160];
    std::snprintf(text, sizeof(text), "%s %p (%s, %ld references, created by %s", FxTypeName(type_),
                  static_cast<const void *>(this), IsDeleted() ? "deleted" : "not deleted",
                  static_cast<long>(references_.load()), site_ != nullptr ? "" : "the kernel");
    std::string description = text;
    if (site_ != nullptr) {
        description += verifier::Site(site_);
    }
    std::string details = Details();
    if (!details.empty()) {
        description += "; " + details;
    }
    std::lock_guard lock(childrenLock_);
    for (const TaggedReference &reference : taggedReferences_) {
        std::snprintf(text, sizeof(text), "; WdfObjectReference at %s:%ld never dropped", reference.file,
                      static_cast<long>(reference.line));
        description += text;
    }
    return description + ")";
}

std::vector<std::string> DescribeLiveObjects()
{
    std::vector<std::string> descriptions;
    std::shared_lock lock(Live().lock);
    for (const FxObject *object : Live().objects) {
        descriptions.push_back(object->Describe());
    }
    return descriptions;
}

size_t LiveObjectCount()
{
    std::shared_lock lock(Live().lock);
    return Live().objects.size();
}

void FxObject::Delete()
{
    if (deleted_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    OnDelete();
    std::vector<FxObject *> children;
    {
        std::lock_guard lock(childrenLock_);
        children.swap(children_);
    }
    // Children are cleaned up before their parent, the newest first.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        (*it)->Delete();
    }
    if (cleanup_ != nullptr) {
        cleanup_(Handle());
    }
    if (parent_ != nullptr) {
        parent_->RemoveChild(this);
        parent_ = nullptr;
    }
    Dereference();
}

void FxObject::AddChild(FxObject *child)
{
    std::lock_guard lock(childrenLock_);
    children_.push_back(child);
}

void FxObject::RemoveChild(FxObject *child)
{
    std::lock_guard lock(childrenLock_);
    std::erase(children_, child);
}

} // namespace kernel

using kernel::FxObject;

extern "C" PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo)
{
    return FxObject::FromHandle(Handle)->Context(TypeInfo);
}

extern "C" void WdfObjectDelete(WDFOBJECT Object)
{
    FxObject::FromHandle(Object)->Delete();
}

extern "C" void WdfObjectReferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCSTR File)
{
    FxObject::FromHandle(Handle)->ReferenceTagged(Tag, Line, File);
}

extern "C" void WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID Tag, LONG, PCSTR)
{
    FxObject::FromHandle(Handle)->DereferenceTagged(Tag);
}
