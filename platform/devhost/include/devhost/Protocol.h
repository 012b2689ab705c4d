// The device host's wire protocol, shared by the host and every client process.
//
// Transport: AF_UNIX SOCK_SEQPACKET, so one send is one message. Every message is a Header
// followed by `length` body bytes; a body is one of the fixed records below, possibly followed
// by the variable part its comment names. Strings are UTF-16 units, prefixed by a u16 count.
// Replies echo the sequence number of the message they answer. Numbers are little-endian, as
// the machine's own; the records have no padding.
//
// The client socket serves device clients: enumeration, arrival/removal notifications, handles
// and synchronous device I/O control. While a client's DeviceIoControl is pending the host may
// send it caller-context callbacks (probe, write back, map, unmap, resolve handle) on the same
// connection; the client answers each before the completion arrives. The admin socket carries
// Admin requests whose bodies are JSON objects (see the README's administration commands).
#pragma once

#include <guiddef.h>

#include <cstddef>
#include <cstdint>

namespace devhost::protocol {

inline constexpr uint32_t kMagic = 0x48584556;   // "VEXH"
inline constexpr uint16_t kVersion = 1;
// Bytes of one buffer that travel inline with a request or completion.
inline constexpr uint32_t kMaxInlineData = 64 * 1024;
// Largest message either side sends or accepts: a header, a fixed record and two buffers.
inline constexpr uint32_t kMaxMessage = 2 * kMaxInlineData + 256;

enum class MessageType : uint16_t {
    // Client to host.
    EnumerateInterfaces = 1,   // InterfaceClass -> InterfaceList
    Subscribe = 2,             // InterfaceClass -> StatusReply; then InterfaceArrival/Removal pushed
    Unsubscribe = 3,           // InterfaceClass -> StatusReply
    CreateHandle = 4,          // CreateHandleRequest + path -> HandleCreated
    CloseHandle = 5,           // HandleRequest -> StatusReply
    DeviceIoControl = 6,       // IoControlRequest + bytes -> Completion + bytes
    Admin = 7,                 // JSON -> AdminReply (admin socket only)

    // Host to client, replies.
    Error = 32,                // ErrorReply + UTF-8 text: the message could not be served
    InterfaceList = 33,        // u32 count, then count strings
    StatusReply = 34,          // StatusRecord
    HandleCreated = 35,        // HandleCreatedRecord
    Completion = 36,           // CompletionRecord + output bytes
    AdminReply = 37,           // JSON

    // Host to client, pushed to subscribers.
    InterfaceArrival = 64,     // InterfaceClass + path
    InterfaceRemoval = 65,     // InterfaceClass + path

    // Host to client while the client's DeviceIoControl is pending: the kernel working in the
    // caller's context. Each but WriteUser expects the matching reply below.
    ProbeRead = 96,            // UserRange: the client sends the bytes if they are readable
    ProbeWrite = 97,           // UserRange: the client checks that the bytes are writable
    WriteUser = 98,            // UserAddress + bytes: store them (no reply), before the completion
    MapPages = 99,             // MapPagesRecord; SCM_RIGHTS memfd the first time its id is used
    UnmapPages = 100,          // UserRange (length in bytes)
    ResolveHandle = 101,       // ResolveHandleRecord

    // Client to host, answers to the callbacks.
    ProbeReadReply = 112,      // StatusRecord + the bytes on success
    ProbeWriteReply = 113,     // StatusRecord
    MapPagesReply = 114,       // MappedRecord
    UnmapPagesReply = 115,     // StatusRecord
    ResolveHandleReply = 116,  // ResolvedHandleRecord; SCM_RIGHTS object descriptor on success
};

struct Header {
    uint32_t magic;
    uint16_t version;
    uint16_t type;      // MessageType
    uint32_t length;    // body bytes after the header
    uint32_t sequence;  // chosen by the sender of a request or callback; echoed by its reply
};
static_assert(sizeof(Header) == 16);

// Why the host could not serve a message (ErrorReply.reason).
enum class ErrorReason : uint32_t {
    Malformed = 1,       // bad magic, truncated or over-long, lengths that do not add up
    BadVersion = 2,
    UnknownType = 3,
    UnknownHandle = 4,   // not a handle this connection created
    TooLarge = 5,        // a buffer longer than kMaxInlineData
    Busy = 6,            // a request arrived while one of this connection's requests is pending
    BadCommand = 7,      // an admin command that does not exist or has bad arguments
    Failed = 8,          // a command that was understood but could not be carried out
};

struct ErrorReply {
    uint32_t reason;    // ErrorReason
};

struct InterfaceClass {
    GUID classGuid;
};

struct StatusRecord {
    int32_t status;     // NTSTATUS
};

// Desired access, as FILE_READ_DATA (1) | FILE_WRITE_DATA (2); followed by the interface path.
struct CreateHandleRequest {
    uint32_t access;
};

struct HandleCreatedRecord {
    int32_t status;
    uint32_t handle;    // the connection's handle id, nonzero on success
};

struct HandleRequest {
    uint32_t handle;
};

// For METHOD_BUFFERED, IN_DIRECT and OUT_DIRECT the input bytes follow, then, for the two
// direct methods, the output buffer's current bytes. For METHOD_NEITHER nothing follows: the
// addresses are the client's own and the kernel reaches them through the callbacks.
struct IoControlRequest {
    uint32_t handle;
    uint32_t code;
    uint32_t inputLength;
    uint32_t outputLength;
    uint64_t inputAddress;
    uint64_t outputAddress;
};
static_assert(sizeof(IoControlRequest) == 32);

// Followed by the output bytes the client stores at the start of its output buffer:
// min(information, outputLength) for METHOD_BUFFERED, outputLength for the direct methods,
// none for METHOD_NEITHER.
struct CompletionRecord {
    int32_t status;
    uint32_t reserved;
    uint64_t information;
};
static_assert(sizeof(CompletionRecord) == 16);

struct UserRange {
    uint64_t address;
    uint64_t length;
};

struct UserAddress {
    uint64_t address;
};

// Pages of the host's memory object `memoryId` at `offset`, to be mapped MAP_SHARED into the
// client. The object's descriptor comes with the first MapPages that names it on a connection;
// the client keeps it for later ones.
struct MapPagesRecord {
    uint64_t memoryId;
    uint64_t offset;
    uint64_t length;
    uint32_t writable;
    uint32_t carriesDescriptor;
};
static_assert(sizeof(MapPagesRecord) == 32);

struct MappedRecord {
    int32_t status;
    uint32_t reserved;
    uint64_t address;
};

// Kinds of object a client handle can stand for.
enum class ObjectType : uint32_t { Event = 1 };

struct ResolveHandleRecord {
    uint64_t handle;          // the value in the client's handle table
    uint32_t desiredAccess;
    uint32_t expectedType;    // ObjectType
};

struct ResolvedHandleRecord {
    int32_t status;           // STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH, STATUS_ACCESS_DENIED...
    uint32_t objectType;
    uint32_t grantedAccess;
    uint32_t reserved;
};

} // namespace devhost::protocol
