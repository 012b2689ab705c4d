// Structured exception handling as drivers write it:
//
//     __try {
//         address = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
//     } __except (EXCEPTION_EXECUTE_HANDLER) {
//         status = GetExceptionCode();
//     }
//
// The kernel raises a status where the system does (ExRaiseStatus, and the memory manager when
// it cannot map pages into a process). Underneath, a raised status is a C++ exception of type
// KERNEL_RAISED_STATUS and __except is the clause that catches it, so driver code keeps the
// Windows shape without seeing C++ exceptions. Two limits follow from that: a filter must be the
// constant EXCEPTION_EXECUTE_HANDLER (the compiler refuses anything else), and GetExceptionCode
// is valid in the handler only, where no second __except may be nested.
#pragma once

#include <ntstatus.h>

#define EXCEPTION_EXECUTE_HANDLER 1

struct KERNEL_RAISED_STATUS {
    NTSTATUS Status;
};

template <int Filter>
struct KERNEL_EXCEPTION_FILTER {
    static_assert(Filter == EXCEPTION_EXECUTE_HANDLER, "only EXCEPTION_EXECUTE_HANDLER filters are supported");
    using Caught = KERNEL_RAISED_STATUS;
};

// The C++ runtime's own headers define __try the same way; the identical definition is allowed.
// The formatter takes __except for the keyword it stands for and would break the macro.
// clang-format off
#define __try try
#define __except(Filter) catch (const KERNEL_EXCEPTION_FILTER<(Filter)>::Caught &KernelRaisedStatus)
#define GetExceptionCode() (KernelRaisedStatus.Status)
// clang-format on
