// The object manager: kernel objects with a type and a reference count, found by the address
// of their body (what drivers hold, a PKTHREAD for example), and the kernel's handle table.
#pragma once

#include <ntddk.h>

#include <atomic>

struct _OBJECT_TYPE {
    const char *Name;
};

namespace kernel {

class KernelObject {
public:
    KernelObject(const KernelObject &) = delete;
    KernelObject &operator=(const KernelObject &) = delete;

    // Resolves a body address, stopping the kernel when no live object has it.
    static KernelObject &FromBody(PVOID body);

    POBJECT_TYPE Type() const { return type_; }
    PVOID Body() const { return body_; }
    LONG_PTR Reference();
    LONG_PTR References() const { return references_.load(std::memory_order_relaxed); }
    // The last reference destroys the object, on whichever thread drops it.
    LONG_PTR Dereference();

protected:
    // Starts with one reference, the creator's.
    KernelObject(POBJECT_TYPE type, PVOID body);
    virtual ~KernelObject();

private:
    POBJECT_TYPE type_;
    PVOID body_;
    std::atomic<LONG_PTR> references_{1};
};

// Enters the object into the kernel's handle table; the handle holds a reference of its own.
HANDLE InsertHandle(KernelObject &object, ACCESS_MASK grantedAccess);

} // namespace kernel
