// The framework object model: every WDF handle is an FxObject with a parent, children, typed
// contexts, cleanup and destroy callbacks and a reference count. Deleting an object runs the
// cleanup callbacks of its children first; its memory and contexts go with the last reference.
#pragma once

#include <wdf.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace kernel {

enum class FxType {
    Driver,
    Device,
    Queue,
    Request,
    FileObject,
    SpinLock,
    Collection,
    CmResList,
    Key,
    Interrupt,
    Memory,
    Timer,
    WaitLock,
};

const char *FxTypeName(FxType type);

class FxObject {
public:
    FxObject(FxType type, FxObject *parent);
    FxObject(const FxObject &) = delete;
    FxObject &operator=(const FxObject &) = delete;

    FxType Type() const { return type_; }
    WDFOBJECT Handle() { return this; }

    // Resolves a handle, stopping the kernel when it is not a live object of the expected type.
    static FxObject *FromHandle(WDFOBJECT handle);
    template <typename T>
    static T *FromHandle(WDFOBJECT handle, FxType expected)
    {
        FxObject *object = FromHandle(handle);
        object->CheckType(expected);
        return static_cast<T *>(object);
    }

    // Applies the caller's attributes: callbacks, execution level, synchronization scope and
    // the typed context.
    NTSTATUS ApplyAttributes(const WDF_OBJECT_ATTRIBUTES *attributes);
    PVOID Context(PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo) const;
    FxObject *Parent() const { return parent_; }

    // The highest IRQL of this object's callbacks and its synchronization scope: its own
    // attributes, else its parent's; the driver object defaults to dispatch level and no scope.
    WDF_EXECUTION_LEVEL ExecutionLevel() const;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope() const;
    // The object whose lock serializes this object's callbacks (the device or queue its scope
    // names), or nullptr.
    FxObject *SynchronizationOwner();

    void Reference();
    void Dereference();
    // A reference the driver takes by WdfObjectReference, kept with its tag and source line so
    // that one never dropped is named when the driver unloads.
    void ReferenceTagged(PVOID tag, LONG line, PCSTR file);
    void DereferenceTagged(PVOID tag);
    // The driver's call that created the object (a return address), for the verifier's reports.
    void SetCreationSite(const void *site) { site_ = site; }
    // What the verifier says of an object still alive when its driver unloads.
    std::string Describe() const;
    // Runs cleanup (children first), detaches from the parent and drops the creation reference.
    void Delete();
    bool IsDeleted() const { return deleted_.load(std::memory_order_acquire); }

protected:
    virtual ~FxObject();
    // What the type adds to the description: a request's code, for example.
    virtual std::string Details() const { return {}; }
    // Type-specific teardown, before the cleanup callback runs (a queue stops dispatching).
    virtual void OnDelete() {}

private:
    struct TypedContext {
        PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo;
        void *memory;
    };

    void CheckType(FxType expected) const;
    void AddChild(FxObject *child);
    void RemoveChild(FxObject *child);

    FxType type_;
    FxObject *parent_;
    std::atomic<LONG> references_{1};
    std::atomic<bool> deleted_{false};
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup_ = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy_ = nullptr;
    WDF_EXECUTION_LEVEL executionLevel_ = WdfExecutionLevelInheritFromParent;
    WDF_SYNCHRONIZATION_SCOPE synchronizationScope_ = WdfSynchronizationScopeInheritFromParent;
    std::mutex callbackLock_;
    std::vector<TypedContext> contexts_;
    mutable std::mutex childrenLock_;
    std::vector<FxObject *> children_;
    const void *site_ = nullptr;
    struct TaggedReference {
        PVOID tag;
        LONG line;
        PCSTR file;
    };
    std::vector<TaggedReference> taggedReferences_; // under childrenLock_

    friend class CallbackSerialization;
};

// Holds, for one callback, the synchronization lock that an object's scope names; at dispatch
// execution level the holder runs at DISPATCH_LEVEL, as under the framework's spin lock.
class CallbackSerialization {
public:
    explicit CallbackSerialization(FxObject *object);
    ~CallbackSerialization();
    CallbackSerialization(const CallbackSerialization &) = delete;
    CallbackSerialization &operator=(const CallbackSerialization &) = delete;

private:
    FxObject *owner_ = nullptr;
    bool raised_ = false;
    KIRQL previousIrql_ = PASSIVE_LEVEL;
};

// Applies the creator's attributes to a new object and hands out its handle; an object whose
// attributes cannot be applied is deleted again.
template <typename Handle>
NTSTATUS CompleteCreation(FxObject *object, const WDF_OBJECT_ATTRIBUTES *attributes, Handle *handle)
{
    NTSTATUS status = object->ApplyAttributes(attributes);
    if (!NT_SUCCESS(status)) {
        object->Delete();
        return status;
    }
    // Several creators may pass no place for the handle (WDF_NO_HANDLE).
    if (handle != nullptr) {
        *handle = static_cast<Handle>(object->Handle());
    }
    return STATUS_SUCCESS;
}

// The parent an object created with these attributes gets: the named one, else the driver.
FxObject *ParentFromAttributes(const WDF_OBJECT_ATTRIBUTES *attributes);

// Every framework object alive, described, for the verifier's check at driver unload.
std::vector<std::string> DescribeLiveObjects();
size_t LiveObjectCount();

} // namespace kernel
