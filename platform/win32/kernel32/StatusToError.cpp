#include <win32/StatusToError.h>

#include <winerror.h>

#include <algorithm>
#include <iterator>

namespace win32 {

namespace {

struct Mapping {
    DWORD status;
    DWORD error;
};

// The statuses that the kernel, the driver and the device host complete requests with, and the
// system's error code for each; by status, for the search.
constexpr Mapping kMappings[] = {
    {0x00000103, ERROR_IO_PENDING},          // STATUS_PENDING
    {0x80000005, ERROR_MORE_DATA},           // STATUS_BUFFER_OVERFLOW
    {0x8000001A, ERROR_NO_MORE_ITEMS},       // STATUS_NO_MORE_ENTRIES
    {0xC0000001, ERROR_GEN_FAILURE},         // STATUS_UNSUCCESSFUL
    {0xC0000002, ERROR_INVALID_FUNCTION},    // STATUS_NOT_IMPLEMENTED
    {0xC0000004, ERROR_BAD_LENGTH},          // STATUS_INFO_LENGTH_MISMATCH
    {0xC0000005, ERROR_NOACCESS},            // STATUS_ACCESS_VIOLATION
    {0xC0000008, ERROR_INVALID_HANDLE},      // STATUS_INVALID_HANDLE
    {0xC000000D, ERROR_INVALID_PARAMETER},   // STATUS_INVALID_PARAMETER
    {0xC000000E, ERROR_FILE_NOT_FOUND},      // STATUS_NO_SUCH_DEVICE
    {0xC0000010, ERROR_INVALID_FUNCTION},    // STATUS_INVALID_DEVICE_REQUEST
    {0xC0000017, ERROR_NOT_ENOUGH_MEMORY},   // STATUS_NO_MEMORY
    {0xC0000022, ERROR_ACCESS_DENIED},       // STATUS_ACCESS_DENIED
    {0xC0000023, ERROR_INSUFFICIENT_BUFFER}, // STATUS_BUFFER_TOO_SMALL
    {0xC0000024, ERROR_INVALID_HANDLE},      // STATUS_OBJECT_TYPE_MISMATCH
    {0xC0000033, ERROR_INVALID_NAME},        // STATUS_OBJECT_NAME_INVALID
    {0xC0000034, ERROR_FILE_NOT_FOUND},      // STATUS_OBJECT_NAME_NOT_FOUND
    {0xC0000056, ERROR_ACCESS_DENIED},       // STATUS_DELETE_PENDING
    {0xC0000059, ERROR_REVISION_MISMATCH},   // STATUS_REVISION_MISMATCH
    {0xC000009A, ERROR_NO_SYSTEM_RESOURCES}, // STATUS_INSUFFICIENT_RESOURCES
    {0xC00000A0, ERROR_INVALID_ADDRESS},     // STATUS_MEMORY_NOT_ALLOCATED
    {0xC00000A3, ERROR_NOT_READY},           // STATUS_DEVICE_NOT_READY
    {0xC00000BB, ERROR_NOT_SUPPORTED},       // STATUS_NOT_SUPPORTED
    {0xC00000E5, ERROR_INTERNAL_ERROR},      // STATUS_INTERNAL_ERROR
    {0xC00000E8, ERROR_INVALID_USER_BUFFER}, // STATUS_INVALID_USER_BUFFER
    {0xC000010A, ERROR_ACCESS_DENIED},       // STATUS_PROCESS_IS_TERMINATING
    {0xC0000120, ERROR_OPERATION_ABORTED},   // STATUS_CANCELLED
    {0xC000017C, ERROR_KEY_DELETED},         // STATUS_KEY_DELETED
    {0xC0000182, ERROR_INVALID_PARAMETER},   // STATUS_DEVICE_CONFIGURATION_ERROR
    {0xC0000184, ERROR_BAD_COMMAND},         // STATUS_INVALID_DEVICE_STATE
    {0xC0000186, ERROR_IO_DEVICE},           // STATUS_DEVICE_PROTOCOL_ERROR
    {0xC0000206, ERROR_INVALID_USER_BUFFER}, // STATUS_INVALID_BUFFER_SIZE
    {0xC0000225, ERROR_NOT_FOUND},           // STATUS_NOT_FOUND
    {0xC0000236, ERROR_CONNECTION_REFUSED},  // STATUS_CONNECTION_REFUSED
    {0xC000023B, ERROR_CONNECTION_ACTIVE},   // STATUS_CONNECTION_ACTIVE
    {0xC0000241, ERROR_CONNECTION_ABORTED},  // STATUS_CONNECTION_ABORTED
    {0xC00002B6, ERROR_DEVICE_REMOVED},      // STATUS_DEVICE_REMOVED
};

constexpr bool SortedByStatus()
{
    for (size_t i = 1; i < std::size(kMappings); ++i) {
        if (kMappings[i - 1].status >= kMappings[i].status) {
            return false;
        }
    }
    return true;
}
static_assert(SortedByStatus());

} // namespace

DWORD ErrorFromStatus(LONG status)
{
    if (status == 0) {
        return ERROR_SUCCESS;
    }
    auto key = static_cast<DWORD>(status);
    const Mapping *found =
        std::lower_bound(std::begin(kMappings), std::end(kMappings), key,
                         [](const Mapping &mapping, DWORD wanted) { return mapping.status < wanted; });
    return found != std::end(kMappings) && found->status == key ? found->error : ERROR_MR_MID_NOT_FOUND;
}

} // namespace win32
