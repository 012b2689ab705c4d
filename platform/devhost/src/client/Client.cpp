#include <devhost/Client.h>

#include <devhost/SealedMemory.h>

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace devhost {

using protocol::MessageType;

namespace {

// The statuses this side reports for the kernel's caller-context operations.
constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusAccessViolation = static_cast<int32_t>(0xC0000005);
constexpr int32_t kStatusInvalidHandle = static_cast<int32_t>(0xC0000008);
constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr int32_t kStatusAccessDenied = static_cast<int32_t>(0xC0000022);
constexpr int32_t kStatusObjectTypeMismatch = static_cast<int32_t>(0xC0000024);
constexpr int32_t kStatusNoMemory = static_cast<int32_t>(0xC0000017);
constexpr int32_t kStatusInsufficientResources = static_cast<int32_t>(0xC000009A);

constexpr uint32_t kMethodMask = 3;
constexpr uint32_t kMethodBuffered = 0;
constexpr uint32_t kMethodNeither = 3;

// This process's own memory, read and written through the kernel so that a bad address is an
// error and never a crash.
bool CopyOwnMemory(void *local, uint64_t remote, size_t length, bool write)
{
    iovec here{local, length};
    iovec there{reinterpret_cast<void *>(remote), length};
    ssize_t done = write ? ::process_vm_writev(::getpid(), &here, 1, &there, 1, 0)
                         : ::process_vm_readv(::getpid(), &here, 1, &there, 1, 0);
    return done == static_cast<ssize_t>(length);
}

std::string Narrow(std::span<const uint8_t> text)
{
    return std::string(reinterpret_cast<const char *>(text.data()), text.size());
}

} // namespace

std::optional<Client> Client::Connect(const HostPaths &paths, std::string &error, HandleResolver resolver)
{
    if (paths.root.empty()) {
        error = kNoMachineRoot;
        return std::nullopt;
    }
    std::optional<Channel> channel = Channel::Connect(paths.clientSocket.string(), error);
    if (!channel) {
        error += "; is the device host running on " + paths.root.string() + "? (vexlo-devhost start)";
        return std::nullopt;
    }
    Client client(std::move(*channel));
    client.resolver_ = std::move(resolver);
    return client;
}

Client::~Client()
{
    for (const auto &[address, length] : mappings_) {
        ::munmap(reinterpret_cast<void *>(address), length);
    }
}

void Client::RegisterObject(uint64_t handle, protocol::ObjectType type, uint32_t access, int fd)
{
    objects_[handle] = Object{type, access, UniqueFd(::dup(fd))};
}

std::optional<Client::HandleObject> Client::FindObject(uint64_t handle) const
{
    auto registered = objects_.find(handle);
    if (registered != objects_.end()) {
        return HandleObject{registered->second.type, registered->second.access,
                            UniqueFd(::dup(registered->second.fd.Get()))};
    }
    return resolver_ ? resolver_(handle) : std::nullopt;
}

void Client::Reply(MessageType type, uint32_t sequence, std::span<const uint8_t> body, int descriptor)
{
    channel_.Send(type, sequence, body, descriptor);
}

std::optional<Message> Client::Call(MessageType type, std::span<const uint8_t> body, MessageType reply, int descriptor)
{
    uint32_t sequence = nextSequence_++;
    lastReason_.reset();
    if (!channel_.Send(type, sequence, body, descriptor)) {
        lastError_ = std::string("the device host connection failed: ") + std::strerror(errno);
        // A host that refused the connection may have closed it before the request went out.
        Received refused = channel_.Receive(std::chrono::milliseconds(0));
        if (std::optional<Refusal> refusal = refused.message ? RefusalIn(*refused.message) : std::nullopt) {
            lastReason_ = refusal->reason;
            lastError_ = refusal->text;
        }
        return std::nullopt;
    }
    for (;;) {
        Received received = channel_.Receive();
        if (!received.message) {
            lastError_ = received.error == ReceiveError::Closed
                             ? "the device host closed the connection"
                             : "bad message from the device host: " + received.detail;
            return std::nullopt;
        }
        Message &message = *received.message;
        if (std::optional<Refusal> refusal = RefusalIn(message)) {
            lastReason_ = refusal->reason;
            lastError_ = refusal->text;
            return std::nullopt;
        }
        switch (message.type) {
        case MessageType::InterfaceArrival:
        case MessageType::InterfaceRemoval: {
            BodyReader reader(message.body);
            auto cls = reader.Read<protocol::InterfaceClass>();
            auto path = reader.String();
            if (cls && path) {
                events_.push_back({message.type == MessageType::InterfaceArrival, cls->classGuid, *path});
            }
            continue;
        }
        case MessageType::ProbeRead:
        case MessageType::ProbeWrite:
        case MessageType::WriteUser:
        case MessageType::MapPages:
        case MessageType::UnmapPages:
        case MessageType::ResolveHandle: ServeCallback(message); continue;
        default: break;
        }
        if (message.sequence != sequence) {
            continue; // a late answer to an earlier request that gave up
        }
        if (message.type == MessageType::Error) {
            BodyReader reader(message.body);
            auto error = reader.Read<protocol::ErrorReply>();
            lastReason_ = error ? std::optional(static_cast<protocol::ErrorReason>(error->reason)) : std::nullopt;
            lastError_ = "the device host refused the request: " + Narrow(reader.Rest());
            return std::nullopt;
        }
        if (message.type != reply) {
            lastError_ =
                "the device host answered with message type " + std::to_string(static_cast<unsigned>(message.type));
            return std::nullopt;
        }
        return std::move(message);
    }
}

void Client::ServeCallback(const Message &callback)
{
    switch (callback.type) {
    case MessageType::ProbeRead: ServeProbeRead(callback); return;
    case MessageType::ProbeWrite: ServeProbeWrite(callback); return;
    case MessageType::WriteUser: ServeWriteUser(callback); return;
    case MessageType::MapPages: ServeMapPages(callback); return;
    case MessageType::UnmapPages: ServeUnmapPages(callback); return;
    case MessageType::ResolveHandle: ServeResolveHandle(callback); return;
    default: return;
    }
}

void Client::ServeProbeRead(const Message &callback)
{
    BodyReader reader(callback.body);
    auto range = reader.Read<protocol::UserRange>();
    std::vector<uint8_t> bytes;
    int32_t status = kStatusInvalidParameter;
    if (range && range->length <= protocol::kMaxInlineData) {
        bytes.resize(range->length);
        status =
            CopyOwnMemory(bytes.data(), range->address, bytes.size(), false) ? kStatusSuccess : kStatusAccessViolation;
    }
    BodyWriter body;
    body.Add(protocol::StatusRecord{status});
    if (status == kStatusSuccess) {
        body.Bytes(bytes);
    }
    Reply(MessageType::ProbeReadReply, callback.sequence, body.Take());
}

// Writable is proven by writing, as the system's probe does: each byte back as it was.
void Client::ServeProbeWrite(const Message &callback)
{
    BodyReader reader(callback.body);
    auto range = reader.Read<protocol::UserRange>();
    int32_t status = kStatusInvalidParameter;
    if (range && range->length <= protocol::kMaxInlineData) {
        std::vector<uint8_t> bytes(range->length);
        bool writable = CopyOwnMemory(bytes.data(), range->address, bytes.size(), false) &&
                        CopyOwnMemory(bytes.data(), range->address, bytes.size(), true);
        status = writable ? kStatusSuccess : kStatusAccessViolation;
    }
    BodyWriter body;
    body.Add(protocol::StatusRecord{status});
    Reply(MessageType::ProbeWriteReply, callback.sequence, body.Take());
}

void Client::ServeWriteUser(const Message &callback)
{
    BodyReader reader(callback.body);
    auto address = reader.Read<protocol::UserAddress>();
    std::span<const uint8_t> bytes = reader.Rest();
    if (address) {
        std::vector<uint8_t> copy(bytes.begin(), bytes.end());
        CopyOwnMemory(copy.data(), address->address, copy.size(), true);
    }
}

void Client::ServeMapPages(const Message &callback)
{
    BodyReader reader(callback.body);
    auto request = reader.Read<protocol::MapPagesRecord>();
    protocol::MappedRecord mapped{kStatusInvalidParameter, 0, 0};
    if (request) {
        if (request->carriesDescriptor && callback.descriptor) {
            memory_[request->memoryId] = UniqueFd(::dup(callback.descriptor.Get()));
        }
        auto memory = memory_.find(request->memoryId);
        if (memory != memory_.end() && request->length != 0) {
            int protection = PROT_READ | (request->writable ? PROT_WRITE : 0);
            void *address = ::mmap(nullptr, request->length, protection, MAP_SHARED, memory->second.Get(),
                                   static_cast<off_t>(request->offset));
            if (address == MAP_FAILED) {
                mapped.status = kStatusNoMemory;
            } else {
                mapped.status = kStatusSuccess;
                mapped.address = reinterpret_cast<uintptr_t>(address);
                mappings_[mapped.address] = request->length;
            }
        }
    }
    Reply(MessageType::MapPagesReply, callback.sequence, BodyWriter().Add(mapped).Take());
}

// Only what the host mapped here may be unmapped by it.
void Client::ServeUnmapPages(const Message &callback)
{
    BodyReader reader(callback.body);
    auto range = reader.Read<protocol::UserRange>();
    int32_t status = kStatusInvalidParameter;
    if (range) {
        auto mapping = mappings_.find(range->address);
        if (mapping != mappings_.end() && mapping->second == range->length) {
            ::munmap(reinterpret_cast<void *>(mapping->first), mapping->second);
            mappings_.erase(mapping);
            status = kStatusSuccess;
        }
    }
    Reply(MessageType::UnmapPagesReply, callback.sequence, BodyWriter().Add(protocol::StatusRecord{status}).Take());
}

void Client::ServeResolveHandle(const Message &callback)
{
    BodyReader reader(callback.body);
    auto request = reader.Read<protocol::ResolveHandleRecord>();
    protocol::ResolvedHandleRecord resolved{kStatusInvalidHandle, 0, 0, 0};
    std::optional<HandleObject> object;
    if (request) {
        object = FindObject(request->handle);
        if (!object) {
            resolved.status = kStatusInvalidHandle;
        } else if (!object->type || static_cast<uint32_t>(*object->type) != request->expectedType) {
            resolved.status = kStatusObjectTypeMismatch;
        } else if ((request->desiredAccess & ~object->access) != 0) {
            resolved.status = kStatusAccessDenied;
        } else if (!object->descriptor) {
            resolved.status = kStatusInsufficientResources; // no descriptor left to duplicate into
        } else {
            resolved = {kStatusSuccess, static_cast<uint32_t>(*object->type), object->access, 0};
        }
    }
    bool found = resolved.status == kStatusSuccess;
    Reply(MessageType::ResolveHandleReply, callback.sequence, BodyWriter().Add(resolved).Take(),
          found ? object->descriptor.Get() : -1);
}

std::optional<std::vector<std::u16string>> Client::EnumerateInterfaces(const GUID &classGuid)
{
    std::optional<Message> reply =
        Call(MessageType::EnumerateInterfaces, BodyWriter().Add(protocol::InterfaceClass{classGuid}).Take(),
             MessageType::InterfaceList);
    if (!reply) {
        return std::nullopt;
    }
    BodyReader reader(reply->body);
    auto count = reader.Read<uint32_t>();
    std::vector<std::u16string> paths;
    for (uint32_t i = 0; count && i < *count; ++i) {
        auto path = reader.String();
        if (!path) {
            lastError_ = "the device host sent a truncated interface list";
            return std::nullopt;
        }
        paths.push_back(std::move(*path));
    }
    return paths;
}

bool Client::Subscribe(const GUID &classGuid)
{
    return Call(MessageType::Subscribe, BodyWriter().Add(protocol::InterfaceClass{classGuid}).Take(),
                MessageType::StatusReply)
        .has_value();
}

bool Client::Unsubscribe(const GUID &classGuid)
{
    return Call(MessageType::Unsubscribe, BodyWriter().Add(protocol::InterfaceClass{classGuid}).Take(),
                MessageType::StatusReply)
        .has_value();
}

std::optional<Client::InterfaceEvent> Client::NextInterfaceEvent(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (events_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        Received received = channel_.Receive(left);
        if (!received.message) {
            if (received.error != ReceiveError::TimedOut) {
                lastError_ = "the device host connection ended";
                return std::nullopt;
            }
            continue;
        }
        if (std::optional<Refusal> refusal = RefusalIn(*received.message)) {
            lastReason_ = refusal->reason;
            lastError_ = refusal->text;
            return std::nullopt;
        }
        BodyReader reader(received.message->body);
        auto cls = reader.Read<protocol::InterfaceClass>();
        auto path = reader.String();
        bool arrival = received.message->type == MessageType::InterfaceArrival;
        if (cls && path && (arrival || received.message->type == MessageType::InterfaceRemoval)) {
            events_.push_back({arrival, cls->classGuid, *path});
        }
    }
    InterfaceEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

std::optional<Client::Created> Client::CreateHandle(std::u16string_view path, uint32_t access)
{
    std::optional<Message> reply =
        Call(MessageType::CreateHandle, BodyWriter().Add(protocol::CreateHandleRequest{access}).String(path).Take(),
             MessageType::HandleCreated);
    if (!reply) {
        return std::nullopt;
    }
    auto created = BodyReader(reply->body).Read<protocol::HandleCreatedRecord>();
    if (!created) {
        lastError_ = "the device host sent a truncated reply";
        return std::nullopt;
    }
    return Created{created->status, created->handle};
}

std::optional<int32_t> Client::CloseHandle(uint32_t handle)
{
    std::optional<Message> reply = Call(
        MessageType::CloseHandle, BodyWriter().Add(protocol::HandleRequest{handle}).Take(), MessageType::StatusReply);
    if (!reply) {
        return std::nullopt;
    }
    auto status = BodyReader(reply->body).Read<protocol::StatusRecord>();
    return status ? std::optional(status->status) : std::nullopt;
}

std::optional<Client::IoResult> Client::DeviceIoControl(uint32_t handle, uint32_t code, const void *input,
                                                        uint32_t inputLength, void *output, uint32_t outputLength)
{
    uint32_t method = code & kMethodMask;
    bool copied = method != kMethodNeither;
    // What the system answers before anything travels: a buffer too large to allocate a system
    // buffer for, and the probe of a missing buffer.
    if (copied && (inputLength > protocol::kMaxIoBuffer || outputLength > protocol::kMaxIoBuffer)) {
        return IoResult{kStatusInsufficientResources, 0};
    }
    if (copied && ((input == nullptr && inputLength != 0) || (output == nullptr && outputLength != 0))) {
        return IoResult{kStatusAccessViolation, 0};
    }
    bool direct = copied && method != kMethodBuffered;
    std::span<const uint8_t> inputBytes{static_cast<const uint8_t *>(input), copied ? inputLength : 0};
    std::span<const uint8_t> currentOutput{static_cast<const uint8_t *>(output), direct ? outputLength : 0};
    BodyWriter body;
    body.Add(protocol::IoControlRequest{handle, code, inputLength, outputLength, reinterpret_cast<uintptr_t>(input),
                                        reinterpret_cast<uintptr_t>(output)});
    UniqueFd bulk;
    if (copied && !protocol::BuffersInline(inputLength, outputLength)) {
        bulk = SealedMemory({inputBytes, currentOutput}, lastError_);
        if (!bulk) {
            return IoResult{kStatusInsufficientResources, 0};
        }
    } else {
        body.Bytes(inputBytes).Bytes(currentOutput);
    }
    std::optional<Message> reply = Call(MessageType::DeviceIoControl, body.Take(), MessageType::Completion, bulk.Get());
    if (!reply) {
        return std::nullopt;
    }
    BodyReader reader(reply->body);
    auto completion = reader.Read<protocol::CompletionRecord>();
    std::span<const uint8_t> bytes = reader.Rest();
    std::optional<std::vector<uint8_t>> inMemory;
    if (completion && completion->inDescriptor != 0 && bytes.empty()) {
        inMemory = ReadSealedMemory(reply->descriptor,
                                    direct ? outputLength : std::min<uint64_t>(completion->information, outputLength));
        bytes = inMemory ? std::span<const uint8_t>(*inMemory) : bytes;
    }
    if (!completion || (completion->inDescriptor != 0 && !inMemory) || bytes.size() > outputLength) {
        lastError_ = "the device host sent a malformed completion";
        return std::nullopt;
    }
    if (!bytes.empty()) {
        std::memcpy(output, bytes.data(), bytes.size());
    }
    return IoResult{completion->status, completion->information};
}

} // namespace devhost
