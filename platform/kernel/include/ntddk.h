// The kernel interface that the driver builds on: base types, IRQL, the memory manager's
// I/O-space mapping, contiguous memory, MDLs and user mappings, register accessors, resource
// descriptors and the PCI bus interface.
// Declarations follow the system's documented names and signatures; the implementation is
// the platform's own.
#pragma once

#include <basetsd.h>
#include <devioctl.h>
#include <excpt.h>
#include <guiddef.h>
#include <ntstatus.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#define NTAPI
#define IN
#define OUT
#define OPTIONAL
#define FORCEINLINE inline
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define _Use_decl_annotations_
#define POINTER_ALIGNMENT
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))

typedef LONGLONG PHYSICAL_ADDRESS_QUAD;
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
typedef UCHAR KIRQL, *PKIRQL;
typedef ULONG ACCESS_MASK;
typedef CHAR CCHAR;
typedef SHORT CSHORT;

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define DEVICE_LEVEL 5

typedef struct _UNICODE_STRING {
    USHORT Length; // bytes, without a terminator
    USHORT MaximumLength;
    PWCHAR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _KTHREAD *PKTHREAD;
typedef struct _MDL MDL, *PMDL;
typedef struct _IRP *PIRP;

typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE *PDRIVER_INITIALIZE;

extern "C" {

KIRQL KeGetCurrentIrql(void);
HANDLE PsGetCurrentProcessId(void);

// ---- I/O space -------------------------------------------------------------------------

#define PAGE_SIZE 4096
#define PAGE_READWRITE 0x04
#define PAGE_NOCACHE 0x200

PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, ULONG Protect);
void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);

// Device memory is reached only through these accessors; a plain dereference of a mapped
// region faults, as the device sees nothing of it.
UCHAR READ_REGISTER_UCHAR(volatile UCHAR *Register);
USHORT READ_REGISTER_USHORT(volatile USHORT *Register);
ULONG READ_REGISTER_ULONG(volatile ULONG *Register);
void WRITE_REGISTER_UCHAR(volatile UCHAR *Register, UCHAR Value);
void WRITE_REGISTER_USHORT(volatile USHORT *Register, USHORT Value);
void WRITE_REGISTER_ULONG(volatile ULONG *Register, ULONG Value);
void READ_REGISTER_BUFFER_UCHAR(volatile UCHAR *Register, PUCHAR Buffer, ULONG Count);

// One 16-byte device access, the width of a vector load or store.
typedef struct alignas(16) _REGISTER_M128 {
    ULONG Words[4];
} REGISTER_M128, *PREGISTER_M128;
REGISTER_M128 READ_REGISTER_M128(volatile REGISTER_M128 *Register);
void WRITE_REGISTER_M128(volatile REGISTER_M128 *Register, REGISTER_M128 Value);
ULONG64 READ_REGISTER_ULONG64(volatile ULONG64 *Register);
void WRITE_REGISTER_ULONG64(volatile ULONG64 *Register, ULONG64 Value);
// One 32-byte device access, the width of a 256-bit vector load or store.
typedef struct alignas(32) _REGISTER_M256 {
    ULONG Words[8];
} REGISTER_M256, *PREGISTER_M256;
REGISTER_M256 READ_REGISTER_M256(volatile REGISTER_M256 *Register);
void WRITE_REGISTER_M256(volatile REGISTER_M256 *Register, REGISTER_M256 Value);

// The performance counter runs at 10 MHz on the system's monotonic clock.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);

// A full memory barrier; the device learns that the last write of this thread is ordered.
void KeMemoryBarrier(void);

// ---- Memory manager: contiguous memory, MDLs, mappings into a process -----------------------
//
// Physical memory is the machine's RAM of <kernel/PhysicalMemory.h>; kernel addresses of it are
// those MmAllocateContiguousMemorySpecifyCache returns, and only they have a physical address.

#define PAGE_SHIFT 12
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))
#define BYTE_OFFSET(Va) ((ULONG)((ULONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size) \
    ((ULONG)((((ULONG_PTR)(Size)) + BYTE_OFFSET(Va) + PAGE_SIZE - 1) >> PAGE_SHIFT))

typedef ULONG_PTR PFN_NUMBER, *PPFN_NUMBER;
typedef CCHAR KPROCESSOR_MODE;

typedef enum _MODE {
    KernelMode,
    UserMode,
    MaximumMode,
} MODE;

// This machine's memory behaves the same under every caching type; the type is only checked.
typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
} MEMORY_CACHING_TYPE;

typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32,
} MM_PAGE_PRIORITY;

// A device's buffer alignment requirement: the alignment minus one.
#define FILE_OCTA_ALIGNMENT 0x0000000f

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004

// An MDL is followed by its page frame numbers, one for each page the buffer touches.
struct _MDL {
    struct _MDL *Next;
    CSHORT Size; // bytes, the page frame numbers included
    CSHORT MdlFlags;
    struct _EPROCESS *Process;
    PVOID MappedSystemVa;
    PVOID StartVa; // page-aligned
    ULONG ByteCount;
    ULONG ByteOffset; // of the buffer in its first page
};

#define MmGetMdlPfnArray(Mdl) ((PPFN_NUMBER)((Mdl) + 1))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))

// Page-aligned, physically contiguous memory inside [lowest, highest] that crosses no multiple
// of the boundary (0: none); NULL when no such range is free.
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple, MEMORY_CACHING_TYPE CacheType);
void MmFreeContiguousMemory(PVOID BaseAddress);
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);

// There are no IRPs to chain an MDL to, so Irp must be NULL.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp);
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
void IoFreeMdl(PMDL Mdl);

// UserMode maps the pages into the process of the current request, read and write, and raises
// an exception (STATUS_INSUFFICIENT_RESOURCES) when the process cannot take the mapping;
// KernelMode returns the system address the MDL already has.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority);
// Removes a user mapping in the process that made it (a kernel address needs no unmapping).
void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);

// Raises the status as an exception for the nearest __try/__except (<excpt.h>).
[[noreturn]] void ExRaiseStatus(NTSTATUS Status);

// ---- Resources -------------------------------------------------------------------------

#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3

#define CM_RESOURCE_MEMORY_READ_WRITE 0x0000
#define CM_RESOURCE_MEMORY_PREFETCHABLE 0x0004
#define CM_RESOURCE_MEMORY_BAR 0x0080

#define CM_RESOURCE_INTERRUPT_LATCHED 0x0001
#define CM_RESOURCE_INTERRUPT_MESSAGE 0x0002

typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            USHORT Level;
            USHORT Group;
            ULONG Vector;
            ULONG_PTR Affinity;
        } Interrupt;
        struct {
            ULONG Data[3];
        } Generic;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

// ---- Bus interface ---------------------------------------------------------------------

#define PCI_WHICHSPACE_CONFIG 0x0
#define PCI_WHICHSPACE_ROM 0x52696350

typedef void (*PINTERFACE_REFERENCE)(PVOID Context);
typedef void (*PINTERFACE_DEREFERENCE)(PVOID Context);
typedef ULONG (*PGET_SET_DEVICE_DATA)(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset, ULONG Length);
typedef BOOLEAN (*PTRANSLATE_BUS_ADDRESS)(PVOID Context, PHYSICAL_ADDRESS BusAddress, ULONG Length, PULONG AddressSpace,
                                          PPHYSICAL_ADDRESS TranslatedAddress);
typedef PVOID (*PGET_DMA_ADAPTER)(PVOID Context, PVOID DeviceDescriptor, PULONG NumberOfMapRegisters);
typedef void (*PGET_BUS_DATA_LOCATION)(PVOID Context, PULONG SegmentNumber, PULONG BusNumber, PULONG SlotNumber,
                                       PULONG FunctionNumber);

typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

typedef struct _BUS_INTERFACE_STANDARD {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PTRANSLATE_BUS_ADDRESS TranslateBusAddress;
    PGET_DMA_ADAPTER GetDmaAdapter;
    PGET_SET_DEVICE_DATA SetBusData;
    PGET_SET_DEVICE_DATA GetBusData;
} BUS_INTERFACE_STANDARD, *PBUS_INTERFACE_STANDARD;

static_assert(sizeof(BUS_INTERFACE_STANDARD) == 64, "the bus interface is 64 bytes on x64");

// {496B8280-6F25-11D0-BEAF-08002BE2092F}
DEFINE_GUID(GUID_BUS_INTERFACE_STANDARD, 0x496b8280, 0x6f25, 0x11d0, 0xbe, 0xaf, 0x08, 0x00, 0x2b, 0xe2, 0x09, 0x2f);

// ---- Strings and the registry ----------------------------------------------------------

typedef struct _STRING {
    USHORT Length; // bytes, without a terminator
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PANSI_STRING;
typedef const STRING *PCANSI_STRING;

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
// Single-byte text widens unit by unit (Latin-1). With AllocateDestinationString the buffer
// holds a terminating NUL after Length bytes and is released with RtlFreeUnicodeString.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002
#define REG_DWORD 4

// ---- Run-time library ------------------------------------------------------------------

#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))

// The kernel C runtime's re-entrant tokenizer.
FORCEINLINE char *strtok_s(char *String, const char *Delimiters, char **Context)
{
    return strtok_r(String, Delimiters, Context);
}

} // extern "C"

FORCEINLINE LONG64 InterlockedIncrement64(volatile LONG64 *Addend)
{
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedIncrement(volatile LONG *Addend)
{
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

// Single loads and stores of a field that another thread changes meanwhile (an ISR's timestamp,
// a flag set at surprise removal): never torn, never elided, and ordered where the name says so.
FORCEINLINE BOOLEAN ReadBooleanAcquire(BOOLEAN const volatile *Source)
{
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE void WriteBooleanRelease(BOOLEAN volatile *Destination, BOOLEAN Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
FORCEINLINE UCHAR ReadUCharNoFence(UCHAR const volatile *Source)
{
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE void WriteUCharNoFence(UCHAR volatile *Destination, UCHAR Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE ULONG ReadULongNoFence(ULONG const volatile *Source)
{
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE void WriteULongNoFence(ULONG volatile *Destination, ULONG Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE LONG64 ReadNoFence64(LONG64 const volatile *Source)
{
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE void WriteNoFence64(LONG64 volatile *Destination, LONG64 Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}

// Dispatcher objects, waits, system threads, object references and the system time.
#include <ke.h>
