#include "ObjectManager.h"

#include "BugCheck.h"

#include <kernel/Caller.h>
#include <kernel/Objects.h>

#include <map>
#include <mutex>
#include <unordered_map>

namespace kernel {

namespace {

// Kernel handles carry the top bits, as on the system, so they never look like a process's handle.
constexpr ULONG_PTR kKernelHandleBits = 0xFFFFFFFF80000000ULL;

struct HandleEntry {
    KernelObject *object;
    ACCESS_MASK grantedAccess;
};

struct ObjectTables {
    std::mutex lock;
    std::unordered_map<PVOID, KernelObject *> bodies;
    std::map<ULONG_PTR, HandleEntry> handles;
    ULONG_PTR lastHandle = 0;
};

ObjectTables &Tables()
{
    static ObjectTables tables;
    return tables;
}

bool IsKernelHandle(HANDLE handle)
{
    return (reinterpret_cast<ULONG_PTR>(handle) & kKernelHandleBits) == kKernelHandleBits;
}

} // namespace

KernelObject::KernelObject(POBJECT_TYPE type, PVOID body) : type_(type), body_(body)
{
    ObjectTables &tables = Tables();
    std::lock_guard lock(tables.lock);
    tables.bodies[body_] = this;
}

KernelObject::~KernelObject()
{
    ObjectTables &tables = Tables();
    std::lock_guard lock(tables.lock);
    tables.bodies.erase(body_);
}

KernelObject &KernelObject::FromBody(PVOID body)
{
    ObjectTables &tables = Tables();
    std::lock_guard lock(tables.lock);
    auto it = tables.bodies.find(body);
    if (it == tables.bodies.end()) {
        BugCheck("%p is not a kernel object", body);
    }
    return *it->second;
}

LONG_PTR KernelObject::Reference()
{
    return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

LONG_PTR KernelObject::Dereference()
{
    LONG_PTR remaining = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining < 0) {
        BugCheck("%s object %p dereferenced below zero", type_->Name, body_);
    }
    if (remaining == 0) {
        delete this;
    }
    return remaining;
}

HANDLE InsertHandle(KernelObject &object, ACCESS_MASK grantedAccess)
{
    object.Reference();
    ObjectTables &tables = Tables();
    std::lock_guard lock(tables.lock);
    ULONG_PTR value = kKernelHandleBits | (++tables.lastHandle << 2);
    tables.handles[value] = {&object, grantedAccess};
    return reinterpret_cast<HANDLE>(value);
}

LONG_PTR ObjectReferenceCount(PVOID body)
{
    ObjectTables &tables = Tables();
    std::lock_guard lock(tables.lock);
    auto it = tables.bodies.find(body);
    return it == tables.bodies.end() ? 0 : it->second->References();
}

ProcessHandleTable::~ProcessHandleTable()
{
    for (const auto &[value, entry] : handles_) {
        KernelObject::FromBody(entry.body).Dereference();
    }
}

HANDLE ProcessHandleTable::Insert(PVOID body, ACCESS_MASK grantedAccess)
{
    KernelObject::FromBody(body).Reference();
    std::lock_guard lock(lock_);
    ULONG_PTR value = ++last_ << 2;
    handles_[value] = {body, grantedAccess};
    return reinterpret_cast<HANDLE>(value);
}

NTSTATUS ProcessHandleTable::Close(HANDLE handle)
{
    PVOID body = nullptr;
    {
        std::lock_guard lock(lock_);
        auto it = handles_.find(reinterpret_cast<ULONG_PTR>(handle));
        if (it == handles_.end()) {
            return STATUS_INVALID_HANDLE;
        }
        body = it->second.body;
        handles_.erase(it);
    }
    // The last reference may destroy the object, outside the table's lock.
    KernelObject::FromBody(body).Dereference();
    return STATUS_SUCCESS;
}

NTSTATUS ProcessHandleTable::Reference(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type, PVOID &object,
                                       ACCESS_MASK &grantedAccess)
{
    std::lock_guard lock(lock_);
    auto it = handles_.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == handles_.end()) {
        return STATUS_INVALID_HANDLE;
    }
    // The handle's reference keeps the object alive while the table's lock is held.
    KernelObject &found = KernelObject::FromBody(it->second.body);
    if (type != nullptr && found.Type() != type) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if ((desiredAccess & ~it->second.grantedAccess) != 0) {
        return STATUS_ACCESS_DENIED;
    }
    found.Reference();
    object = found.Body();
    grantedAccess = it->second.grantedAccess;
    return STATUS_SUCCESS;
}

} // namespace kernel

using namespace kernel;

// Kernel-mode references skip the access check, as the system's do.
extern "C" NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                              KPROCESSOR_MODE AccessMode, PVOID *Object,
                                              POBJECT_HANDLE_INFORMATION HandleInformation)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        BugCheck("ObReferenceObjectByHandle at IRQL %u", KeGetCurrentIrql());
    }
    if (Object == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Object = nullptr;
    // A user-mode caller may not use kernel handles; its own are in its process's table.
    if (AccessMode != KernelMode) {
        if (IsKernelHandle(Handle)) {
            return STATUS_INVALID_HANDLE;
        }
        ACCESS_MASK granted = 0;
        NTSTATUS status = CurrentCaller().ReferenceObjectByHandle(Handle, DesiredAccess, ObjectType, *Object, granted);
        if (NT_SUCCESS(status) && HandleInformation != nullptr) {
            HandleInformation->HandleAttributes = 0;
            HandleInformation->GrantedAccess = granted;
        }
        return status;
    }
    if (!IsKernelHandle(Handle)) {
        return STATUS_INVALID_HANDLE;
    }
    ObjectTables &tables = Tables();
    std::lock_guard lock(tables.lock);
    auto it = tables.handles.find(reinterpret_cast<ULONG_PTR>(Handle));
    if (it == tables.handles.end()) {
        return STATUS_INVALID_HANDLE;
    }
    KernelObject &object = *it->second.object;
    if (ObjectType != nullptr && object.Type() != ObjectType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    object.Reference();
    *Object = object.Body();
    if (HandleInformation != nullptr) {
        HandleInformation->HandleAttributes = OBJ_KERNEL_HANDLE;
        HandleInformation->GrantedAccess = it->second.grantedAccess;
    }
    return STATUS_SUCCESS;
}

extern "C" LONG_PTR ObfReferenceObject(PVOID Object)
{
    return KernelObject::FromBody(Object).Reference();
}

extern "C" LONG_PTR ObfDereferenceObject(PVOID Object)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        BugCheck("ObDereferenceObject at IRQL %u", KeGetCurrentIrql());
    }
    return KernelObject::FromBody(Object).Dereference();
}

extern "C" NTSTATUS ZwClose(HANDLE Handle)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        BugCheck("ZwClose at IRQL %u", KeGetCurrentIrql());
    }
    KernelObject *object = nullptr;
    {
        ObjectTables &tables = Tables();
        std::lock_guard lock(tables.lock);
        auto it = tables.handles.find(reinterpret_cast<ULONG_PTR>(Handle));
        if (it == tables.handles.end()) {
            return STATUS_INVALID_HANDLE;
        }
        object = it->second.object;
        tables.handles.erase(it);
    }
    object->Dereference();
    return STATUS_SUCCESS;
}
