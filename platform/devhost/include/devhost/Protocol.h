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
//
// The host may turn a connection away as soon as it is made, before any request is answered:
// one Error with sequence 0 and reason OtherUser or ConnectionLimit says why, and the host closes
// the connection. Clients take it as the answer to whatever they are waiting for.
//
// The client socket also carries the system services of the logon session, on a connection of
// their own per process (devhost::SystemClient): the registry, its change notifications and the
// named events and mutexes. Their replies carry a SystemStatus; an Error reply means only that
// the message itself could not be understood.
#pragma once

#include <guiddef.h>

#include <cstddef>
#include <cstdint>

namespace devhost::protocol {

inline constexpr uint32_t kMagic = 0x48584556; // "VEXH"
inline constexpr uint16_t kVersion = 1;
// Bytes of one buffer that travel inline with a request or completion; longer buffers travel
// beside the message in a sealed memfd (devhost/SealedMemory.h), as bulk data always does.
inline constexpr uint32_t kMaxInlineData = 64 * 1024;
// Longest buffer of a buffered or direct request. A longer one completes with
// STATUS_INSUFFICIENT_RESOURCES, as a request does whose system buffer cannot be allocated.
inline constexpr uint32_t kMaxIoBuffer = 16 * 1024 * 1024;
// Largest message either side sends or accepts: a header, a fixed record and two buffers.
inline constexpr uint32_t kMaxMessage = 2 * kMaxInlineData + 256;

enum class MessageType : uint16_t {
    // Client to host.
    EnumerateInterfaces = 1, // InterfaceClass -> InterfaceList
    Subscribe = 2,           // InterfaceClass -> StatusReply; then InterfaceArrival/Removal pushed
    Unsubscribe = 3,         // InterfaceClass -> StatusReply
    CreateHandle = 4,        // CreateHandleRequest + path -> HandleCreated
    CloseHandle = 5,         // HandleRequest -> StatusReply
    DeviceIoControl = 6,     // IoControlRequest + bytes -> Completion + bytes
    Admin = 7,               // JSON -> AdminReply (admin socket only)

    // Host to client, replies.
    Error = 32,         // ErrorReply + UTF-8 text: the message could not be served
    InterfaceList = 33, // u32 count, then count strings
    StatusReply = 34,   // StatusRecord
    HandleCreated = 35, // HandleCreatedRecord
    Completion = 36,    // CompletionRecord + output bytes
    AdminReply = 37,    // JSON

    // Host to client, pushed to subscribers.
    InterfaceArrival = 64, // InterfaceClass + path
    InterfaceRemoval = 65, // InterfaceClass + path

    // Host to client while the client's DeviceIoControl is pending: the kernel working in the
    // caller's context. Each but WriteUser expects the matching reply below.
    ProbeRead = 96,      // UserRange: the client sends the bytes if they are readable
    ProbeWrite = 97,     // UserRange: the client checks that the bytes are writable
    WriteUser = 98,      // UserAddress + bytes: store them (no reply), before the completion
    MapPages = 99,       // MapPagesRecord; SCM_RIGHTS memfd the first time its id is used
    UnmapPages = 100,    // UserRange (length in bytes)
    ResolveHandle = 101, // ResolveHandleRecord

    // Client to host, answers to the callbacks.
    ProbeReadReply = 112,     // StatusRecord + the bytes on success
    ProbeWriteReply = 113,    // StatusRecord
    MapPagesReply = 114,      // MappedRecord
    UnmapPagesReply = 115,    // StatusRecord
    ResolveHandleReply = 116, // ResolvedHandleRecord; SCM_RIGHTS object descriptor on success

    // Client to host: the registry. Paths and names are strings; key handles are the
    // connection's own or a predefined root (kClassesRoot...).
    OpenKey = 128,        // KeyOpenRequest + path -> KeyOpened
    CreateKey = 129,      // KeyOpenRequest + path -> KeyOpened (missing parents created)
    CloseKey = 130,       // KeyRequest -> SystemReply
    QueryValue = 131,     // KeyRequest + value name -> ValueReply
    SetValue = 132,       // SetValueRequest + value name + data -> SystemReply
    DeleteValue = 133,    // KeyRequest + value name -> SystemReply
    DeleteKey = 134,      // KeyRequest + path (empty: the key itself) -> SystemReply
    DeleteTree = 135,     // KeyRequest + path (empty: everything in the key) -> SystemReply
    EnumerateKey = 136,   // KeyIndexRequest -> NameReply
    EnumerateValue = 137, // KeyIndexRequest -> ValueReply carrying the name
    NotifyChange = 138,   // NotifyRequest; SCM_RIGHTS eventfd -> SystemReply

    // Client to host: named objects of the session. An empty name makes an unnamed object.
    CreateEvent = 144,  // CreateEventRequest + name -> ObjectOpened; SCM_RIGHTS eventfd
    OpenEvent = 145,    // name -> ObjectOpened; SCM_RIGHTS eventfd
    CreateMutex = 146,  // CreateMutexRequest + name -> ObjectOpened
    OpenMutex = 147,    // name -> ObjectOpened
    CloseObject = 148,  // ObjectRequest -> SystemReply
    AcquireMutex = 149, // MutexRequest -> MutexAcquired, at once or when granted or timed out
    ReleaseMutex = 150, // MutexRequest -> SystemReply
    ThreadEnded = 151,  // ThreadRecord, no reply: what the thread owns is abandoned

    // Host to client, replies of the system services.
    SystemReply = 160,   // SystemStatusRecord
    KeyOpened = 161,     // KeyOpenedRecord
    ValueReply = 162,    // ValueRecord [+ name for EnumerateValue] + data
    NameReply = 163,     // SystemStatusRecord + name
    ObjectOpened = 164,  // ObjectOpenedRecord
    MutexAcquired = 165, // MutexAcquiredRecord
};

struct Header {
    uint32_t magic;
    uint16_t version;
    uint16_t type;     // MessageType
    uint32_t length;   // body bytes after the header
    uint32_t sequence; // chosen by the sender of a request or callback; echoed by its reply
};
static_assert(sizeof(Header) == 16);

// Why the host could not serve a message (ErrorReply.reason).
enum class ErrorReason : uint32_t {
    Malformed = 1, // bad magic, truncated or over-long, lengths that do not add up
    BadVersion = 2,
    UnknownType = 3,
    UnknownHandle = 4, // not a handle this connection created
    Busy = 6,          // a request arrived while one of this connection's requests is pending
    BadCommand = 7,    // an admin command that does not exist or has bad arguments
    Failed = 8,        // a command that was understood but could not be carried out
    // Refusals of a whole connection, sent unasked (sequence 0) just before the host closes it.
    OtherUser = 9,        // the host serves only the processes of its own user
    ConnectionLimit = 10, // the process or the host has all the connections it may, or no descriptor is left
};

struct ErrorReply {
    uint32_t reason; // ErrorReason
};

struct InterfaceClass {
    GUID classGuid;
};

struct StatusRecord {
    int32_t status; // NTSTATUS
};

// Desired access, as FILE_READ_DATA (1) | FILE_WRITE_DATA (2); followed by the interface path.
struct CreateHandleRequest {
    uint32_t access;
};

struct HandleCreatedRecord {
    int32_t status;
    uint32_t handle; // the connection's handle id, nonzero on success
};

struct HandleRequest {
    uint32_t handle;
};

// For METHOD_BUFFERED, IN_DIRECT and OUT_DIRECT the input bytes follow, then, for the two
// direct methods, the output buffer's current bytes; when either length is over kMaxInlineData
// (BuffersInline), the same bytes in the same order are instead a sealed memfd of exactly their
// size passed with the request, and nothing follows. For METHOD_NEITHER nothing follows: the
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

inline constexpr bool BuffersInline(uint32_t inputLength, uint32_t outputLength)
{
    return inputLength <= kMaxInlineData && outputLength <= kMaxInlineData;
}

// Followed by the output bytes the client stores at the start of its output buffer:
// min(information, outputLength) for METHOD_BUFFERED, outputLength for the direct methods,
// none for METHOD_NEITHER. More than kMaxInlineData of them are a sealed memfd of exactly their
// size passed with the completion instead (`inDescriptor` 1), and nothing follows.
struct CompletionRecord {
    int32_t status;
    uint32_t inDescriptor;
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
    uint64_t handle; // the value in the client's handle table
    uint32_t desiredAccess;
    uint32_t expectedType; // ObjectType
};

struct ResolvedHandleRecord {
    int32_t status; // STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH, STATUS_ACCESS_DENIED...
    uint32_t objectType;
    uint32_t grantedAccess;
    uint32_t reserved;
};

// ---- System services ----

// What a system service request came to. Statuses from HostUnreachable on are the client
// library's own and never travel.
enum class SystemStatus : int32_t {
    Ok = 0,
    NotFound = 1,          // the key, value or named object does not exist
    KeyDeleted = 2,        // the key behind the handle has been deleted
    AccessDenied = 3,      // the handle lacks the right; a key with subkeys; a hive's root
    InvalidHandle = 4,     // not a handle of this connection; a name held by an object of another type
    InvalidParameter = 5,  // a bad path or name, unknown flags, data over kMaxValueData, a zero thread id
    NoMoreItems = 6,       // an enumeration index past the last entry
    NotOwner = 7,          // a mutex released by a thread that does not own it
    PathNotFound = 8,      // an object name in a namespace that does not exist ("A\\B")
    StorageFailed = 9,     // the registry's database could not complete the transaction
    OutOfResources = 10,   // the host could not get a descriptor or memory for the request
    HostUnreachable = 100, // no device host serves the machine root, or its connection broke
    HandleRevoked = 101,   // a handle made on a connection that has since broken
};

// Predefined key handles, as the Win32 values of the roots.
inline constexpr uint32_t kClassesRoot = 0x80000000;
inline constexpr uint32_t kCurrentUser = 0x80000001;
inline constexpr uint32_t kLocalMachine = 0x80000002;

// Value data up to kMaxInlineData bytes travels in the message; longer data, up to
// kMaxValueData, in a memfd of exactly its size passed with the message (`inDescriptor`).
inline constexpr uint32_t kMaxValueData = 16 * 1024 * 1024;
// Longest path or name a request carries, in UTF-16 units.
inline constexpr uint32_t kMaxNameUnits = 16383;

// Key access rights that the host checks, as Win32 numbers them.
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kKeyNotify = 0x0010;
inline constexpr uint32_t kKeyDelete = 0x00010000;

// Change notification filter bits, as Win32 numbers them. Attributes and security are accepted
// and never change here.
inline constexpr uint32_t kNotifyName = 0x1;
inline constexpr uint32_t kNotifyAttributes = 0x2;
inline constexpr uint32_t kNotifyLastSet = 0x4;
inline constexpr uint32_t kNotifySecurity = 0x8;
inline constexpr uint32_t kNotifyThreadAgnostic = 0x10000000;

// Followed by the path, relative to `base`.
struct KeyOpenRequest {
    uint32_t base;
    uint32_t access; // the rights the new handle grants
};

struct KeyOpenedRecord {
    int32_t status;      // SystemStatus
    uint32_t key;        // the connection's handle, nonzero on success
    uint32_t createdNew; // CreateKey: 1 when the key did not exist before
};

struct KeyRequest {
    uint32_t key;
};

// Followed by the value name and, unless `inDescriptor`, the `size` data bytes.
struct SetValueRequest {
    uint32_t key;
    uint32_t type;
    uint32_t size;
    uint32_t inDescriptor;
};

struct KeyIndexRequest {
    uint32_t key;
    uint32_t index;
};

// Followed, for EnumerateValue, by the value's name, then by the data as in SetValueRequest.
struct ValueRecord {
    int32_t status;
    uint32_t type;
    uint32_t size;
    uint32_t inDescriptor;
};

struct SystemStatusRecord {
    int32_t status;
};

// The eventfd to signal comes with the request. The host signals it once, at the first matching
// change, at the deletion of the watched key, or when the handle is closed; a registration
// without kNotifyThreadAgnostic also ends, signalled, with `thread`.
struct NotifyRequest {
    uint32_t key;
    uint32_t watchSubtree;
    uint32_t filter;
    uint32_t thread; // the calling thread's id
};

// Followed by the name. The creator fixes the event's kind and first state.
struct CreateEventRequest {
    uint32_t manualReset;
    uint32_t initialState;
};

// Followed by the name. A new mutex is owned by `thread` when `initialOwner` is set.
struct CreateMutexRequest {
    uint32_t initialOwner;
    uint32_t thread;
};

// An event's eventfd (EFD_NONBLOCK, shared by every opener) comes with the reply.
struct ObjectOpenedRecord {
    int32_t status;
    uint32_t handle;
    uint32_t alreadyExisted; // a create that opened an existing object
    uint32_t manualReset;    // events: the kind the creator chose
};

struct ObjectRequest {
    uint32_t handle;
};

inline constexpr uint32_t kWaitForever = 0xFFFFFFFF;

// A thread of the client acquiring or releasing a mutex.
struct MutexRequest {
    uint32_t handle;
    uint32_t thread;
    uint32_t timeoutMs; // AcquireMutex: 0 answers at once; kWaitForever never times out
};

enum class WaitOutcome : uint32_t {
    Acquired = 0,
    Abandoned = 1, // acquired from an owner that ended without releasing it
    TimedOut = 2,
};

struct MutexAcquiredRecord {
    int32_t status;
    uint32_t outcome; // WaitOutcome when status is Ok
};

struct ThreadRecord {
    uint32_t thread;
};

} // namespace devhost::protocol
