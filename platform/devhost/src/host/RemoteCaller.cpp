#include "RemoteCaller.h"

#include "EventDescriptor.h"

#include <kernel/Objects.h>
#include <kernel/PhysicalMemory.h>

#include <sys/eventfd.h>

#include <algorithm>
#include <cstdio>

namespace devhost {

using protocol::MessageType;

namespace {

// A client that left mid-request: its address space and handles went with it.
constexpr NTSTATUS kStatusProcessGone = static_cast<NTSTATUS>(0xC000010A); // STATUS_PROCESS_IS_TERMINATING

// The machine's memory as the memory object clients map; it crosses once per connection.
constexpr uint64_t kMachineMemoryId = 1;

// Where a process's mappings can lie: whole pages of the lower half of the address space.
constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kUserSpaceEnd = 0x0000800000000000ull;

// The client's bytes, held here while the kernel works on them; a buffer locked for writing
// goes back to the client when the lock ends, which is before the request's completion.
class RemoteUserBuffer final : public kernel::LockedUserBuffer {
public:
    RemoteUserBuffer(RemoteCaller &caller, uint64_t address, std::vector<uint8_t> bytes, bool writable)
        : caller_(caller), address_(address), bytes_(std::move(bytes)), writable_(writable)
    {
    }

    ~RemoteUserBuffer() override
    {
        if (writable_) {
            caller_.WriteUser(address_, bytes_);
        }
    }

    void *KernelAddress() const override { return const_cast<uint8_t *>(bytes_.data()); }

private:
    RemoteCaller &caller_;
    uint64_t address_;
    std::vector<uint8_t> bytes_;
    bool writable_;
};

// A client's event as seen from the kernel: each KeSetEvent adds one to the client's eventfd,
// with one write from the setting thread, so the client's read returns without any polling.
class EventfdSignal final : public kernel::OutsideSignal {
public:
    explicit EventfdSignal(UniqueFd eventfd) : eventfd_(std::move(eventfd)) {}

    void Signalled() noexcept override
    {
        // A counter already at its limit stays signalled; nothing is lost that a read would see.
        (void)::eventfd_write(eventfd_.Get(), 1);
    }

private:
    UniqueFd eventfd_;
};

} // namespace

HANDLE RemoteCaller::ProcessId() const
{
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(processId_));
}

void *RemoteCaller::MapPhysicalMemory(ULONG64 physicalAddress, size_t length, void *)
{
    if (physicalAddress < kernel::kPhysicalMemoryBase ||
        physicalAddress + length > kernel::kPhysicalMemoryBase + kernel::kPhysicalMemorySize) {
        return nullptr;
    }
    uint64_t address = 0;
    NTSTATUS status = MapPages(kMachineMemoryId, kernel::PhysicalMemoryFile(),
                               physicalAddress - kernel::kPhysicalMemoryBase, length, true, address);
    return NT_SUCCESS(status) ? reinterpret_cast<void *>(address) : nullptr;
}

void RemoteCaller::UnmapPhysicalMemory(void *userAddress, size_t length)
{
    // A client that is gone took its mappings with it; nothing is left to undo then.
    UnmapPages(reinterpret_cast<uint64_t>(userAddress), length);
}

NTSTATUS RemoteCaller::LockUserBuffer(void *userAddress, size_t length, kernel::UserAccess access,
                                      std::unique_ptr<kernel::LockedUserBuffer> &locked)
{
    auto address = reinterpret_cast<uint64_t>(userAddress);
    if (length == 0 || length > protocol::kMaxInlineData) {
        return STATUS_INVALID_PARAMETER;
    }
    bool writable = access == kernel::UserAccess::Write;
    if (writable) {
        NTSTATUS status = ProbeWrite(address, static_cast<uint32_t>(length));
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // Bytes the kernel leaves alone go back to the client as they were.
    std::vector<uint8_t> bytes;
    NTSTATUS status = ProbeRead(address, static_cast<uint32_t>(length), bytes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    locked = std::make_unique<RemoteUserBuffer>(*this, address, std::move(bytes), writable);
    return STATUS_SUCCESS;
}

std::optional<Message> RemoteCaller::RoundTrip(MessageType type, std::span<const uint8_t> body, MessageType reply,
                                               int descriptor)
{
    if (gone_) {
        return std::nullopt;
    }
    uint32_t sequence = nextSequence_++;
    if (!channel_.Send(type, sequence, body, descriptor)) {
        gone_ = true;
        return std::nullopt;
    }
    auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        Received received = channel_.Receive(std::max(left, std::chrono::milliseconds(0)));
        if (!received.message) {
            if (received.error == ReceiveError::Malformed || received.error == ReceiveError::BadVersion) {
                channel_.Send(MessageType::Error, 0, ErrorBody(protocol::ErrorReason::Malformed, received.detail));
                continue;
            }
            // Closed, or silent past the limit: the client is treated as gone from now on.
            std::fprintf(stderr, "vexlo-devhost: client %d %s during a request; its request fails\n", processId_,
                         received.error == ReceiveError::TimedOut ? "did not answer a callback in time" : "went away");
            gone_ = true;
            return std::nullopt;
        }
        Message &message = *received.message;
        if (message.type == reply && message.sequence == sequence) {
            return std::move(message);
        }
        // One request at a time per connection; anything else now is the client's mistake.
        channel_.Send(MessageType::Error, message.sequence,
                      ErrorBody(protocol::ErrorReason::Busy,
                                "a request of this connection is pending; only callback answers are taken now"));
    }
}

NTSTATUS RemoteCaller::ProbeRead(uint64_t address, uint32_t length, std::vector<uint8_t> &bytes)
{
    if (length > protocol::kMaxInlineData) {
        return STATUS_INVALID_PARAMETER;
    }
    std::optional<Message> reply =
        RoundTrip(MessageType::ProbeRead, BodyWriter().Add(protocol::UserRange{address, length}).Take(),
                  MessageType::ProbeReadReply);
    if (!reply) {
        return kStatusProcessGone;
    }
    BodyReader reader(reply->body);
    auto status = reader.Read<protocol::StatusRecord>();
    if (!status) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (!NT_SUCCESS(status->status)) {
        return status->status;
    }
    std::span<const uint8_t> data = reader.Rest();
    if (data.size() != length) {
        return STATUS_ACCESS_VIOLATION;
    }
    bytes.assign(data.begin(), data.end());
    return STATUS_SUCCESS;
}

NTSTATUS RemoteCaller::ProbeWrite(uint64_t address, uint32_t length)
{
    if (length > protocol::kMaxInlineData) {
        return STATUS_INVALID_PARAMETER;
    }
    std::optional<Message> reply =
        RoundTrip(MessageType::ProbeWrite, BodyWriter().Add(protocol::UserRange{address, length}).Take(),
                  MessageType::ProbeWriteReply);
    if (!reply) {
        return kStatusProcessGone;
    }
    auto status = BodyReader(reply->body).Read<protocol::StatusRecord>();
    return status ? status->status : STATUS_ACCESS_VIOLATION;
}

bool RemoteCaller::WriteUser(uint64_t address, std::span<const uint8_t> bytes)
{
    if (gone_ || bytes.size() > protocol::kMaxInlineData) {
        return false;
    }
    return channel_.Send(MessageType::WriteUser, nextSequence_++,
                         BodyWriter().Add(protocol::UserAddress{address}).Bytes(bytes).Take());
}

NTSTATUS RemoteCaller::MapPages(uint64_t memoryId, int memory, uint64_t offset, uint64_t length, bool writable,
                                uint64_t &address)
{
    bool first = !memorySent_.contains(memoryId);
    protocol::MapPagesRecord request{memoryId, offset, length, writable ? 1u : 0u, first ? 1u : 0u};
    std::optional<Message> reply = RoundTrip(MessageType::MapPages, BodyWriter().Add(request).Take(),
                                             MessageType::MapPagesReply, first ? memory : -1);
    if (!reply) {
        return kStatusProcessGone;
    }
    memorySent_.insert(memoryId);
    auto mapped = BodyReader(reply->body).Read<protocol::MappedRecord>();
    if (!mapped) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(mapped->status)) {
        return mapped->status;
    }
    // The kernel keeps the address as the mapping's name and unmaps by it; one that no mmap
    // returns (not page-aligned, not user space, over another mapping) would name nothing the
    // unmap finds again, so the mapping counts as failed.
    uint64_t start = mapped->address;
    std::lock_guard<std::mutex> hold(mappedLock_);
    auto next = mapped_.lower_bound(start);
    bool overlaps = (next != mapped_.end() && next->first < start + length) ||
                    (next != mapped_.begin() && std::prev(next)->first + std::prev(next)->second > start);
    if (start == 0 || start % kPageSize != 0 || start >= kUserSpaceEnd || length == 0 ||
        length > kUserSpaceEnd - start || overlaps) {
        std::fprintf(stderr,
                     "vexlo-devhost: client %d reported a mapping at %#llx that no mapping can have; it failed\n",
                     processId_, static_cast<unsigned long long>(start));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    mapped_.emplace(start, length);
    address = start;
    return STATUS_SUCCESS;
}

NTSTATUS RemoteCaller::UnmapPages(uint64_t address, uint64_t length)
{
    {
        // Gone from the kernel's view whatever the client answers.
        std::lock_guard<std::mutex> hold(mappedLock_);
        mapped_.erase(address);
    }
    std::optional<Message> reply =
        RoundTrip(MessageType::UnmapPages, BodyWriter().Add(protocol::UserRange{address, length}).Take(),
                  MessageType::UnmapPagesReply);
    if (!reply) {
        return kStatusProcessGone;
    }
    auto status = BodyReader(reply->body).Read<protocol::StatusRecord>();
    return status ? status->status : STATUS_INVALID_PARAMETER;
}

NTSTATUS RemoteCaller::ReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type,
                                               PVOID &object, ACCESS_MASK &grantedAccess)
{
    // Events are the only objects clients hand over; asking for another type still lets the
    // client tell an unknown handle (STATUS_INVALID_HANDLE) from one of the wrong type.
    bool event = type == nullptr || type == *ExEventObjectType;
    protocol::ObjectType expected = event ? protocol::ObjectType::Event : protocol::ObjectType{};
    UniqueFd eventfd;
    uint32_t granted = 0;
    NTSTATUS status = ResolveHandle(reinterpret_cast<uint64_t>(handle), desiredAccess, expected, granted, eventfd);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The client checked the access; the kernel does not take its word for it.
    if ((desiredAccess & ~granted) != 0) {
        return STATUS_ACCESS_DENIED;
    }
    object = kernel::CreateEventObject(SynchronizationEvent, std::make_unique<EventfdSignal>(std::move(eventfd)));
    grantedAccess = granted;
    return STATUS_SUCCESS;
}

NTSTATUS RemoteCaller::ResolveHandle(uint64_t handle, uint32_t desiredAccess, protocol::ObjectType expected,
                                     uint32_t &grantedAccess, UniqueFd &object)
{
    protocol::ResolveHandleRecord request{handle, desiredAccess, static_cast<uint32_t>(expected)};
    std::optional<Message> reply =
        RoundTrip(MessageType::ResolveHandle, BodyWriter().Add(request).Take(), MessageType::ResolveHandleReply);
    if (!reply) {
        return kStatusProcessGone;
    }
    auto resolved = BodyReader(reply->body).Read<protocol::ResolvedHandleRecord>();
    if (!resolved) {
        return STATUS_INVALID_HANDLE;
    }
    if (NT_SUCCESS(resolved->status)) {
        // The descriptor is signalled from the DPC: a pipe or socket that fills up, or a blocking
        // eventfd at its limit, would stall the interrupt of the device for every client.
        if (!reply->descriptor || resolved->objectType != static_cast<uint32_t>(expected) ||
            !IsEventfd(reply->descriptor) || !SignalWithoutWaiting(reply->descriptor)) {
            return STATUS_INVALID_HANDLE;
        }
        grantedAccess = resolved->grantedAccess;
        object = std::move(reply->descriptor);
    }
    return resolved->status;
}

} // namespace devhost
