// A client process as the kernel's caller: its real process id (from SO_PEERCRED) and its
// address space and handle table, reached by round trips on its connection while one of its
// requests is pending there (the host's side of the protocol's callbacks). The kernel's
// address-space operations forward to them: a locked user buffer is a copy of the client's
// bytes here, written back to the client before the request completes, and a mapping of
// physical memory is the client's own mapping of the machine's memfd.
#pragma once

#include <devhost/Channel.h>

#include <kernel/Caller.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace devhost {

class RemoteCaller final : public kernel::Caller {
public:
    RemoteCaller(Channel &channel, pid_t processId) : channel_(channel), processId_(processId) {}

    HANDLE ProcessId() const override;
    pid_t Pid() const { return processId_; }

    void *MapPhysicalMemory(ULONG64 physicalAddress, size_t length, void *preferredAddress) override;
    void UnmapPhysicalMemory(void *userAddress, size_t length) override;
    NTSTATUS LockUserBuffer(void *userAddress, size_t length, kernel::UserAccess access,
                            std::unique_ptr<kernel::LockedUserBuffer> &locked) override;
    // The client's event becomes an event object here whose KeSetEvent also signals the client's
    // eventfd, so a driver that sets it wakes the client's waiting thread.
    NTSTATUS ReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type, PVOID &object,
                                     ACCESS_MASK &grantedAccess) override;

    // The client's bytes at `address`, when it can read them; the probe's status otherwise.
    NTSTATUS ProbeRead(uint64_t address, uint32_t length, std::vector<uint8_t> &bytes);
    NTSTATUS ProbeWrite(uint64_t address, uint32_t length);
    // Stores bytes at a range probed for writing, before the request completes.
    bool WriteUser(uint64_t address, std::span<const uint8_t> bytes);
    // Maps `length` bytes of memory object `memoryId` (descriptor `memory`) at `offset` into the
    // client; the descriptor crosses once per connection.
    NTSTATUS MapPages(uint64_t memoryId, int memory, uint64_t offset, uint64_t length, bool writable,
                      uint64_t &address);
    NTSTATUS UnmapPages(uint64_t address, uint64_t length);
    // The object behind the client's handle value, with its descriptor.
    NTSTATUS ResolveHandle(uint64_t handle, uint32_t desiredAccess, protocol::ObjectType expected,
                           uint32_t &grantedAccess, UniqueFd &object);

    // Whether the client is gone; every operation fails at once then.
    bool Gone() const { return gone_.load(); }
    void MarkGone() { gone_.store(true); }
    // How long a client may take to answer one callback.
    static constexpr std::chrono::seconds kAnswerLimit{10};

private:
    std::optional<Message> RoundTrip(protocol::MessageType type, std::span<const uint8_t> body,
                                     protocol::MessageType reply, int descriptor = -1);

    Channel &channel_;
    pid_t processId_;
    std::atomic<uint32_t> nextSequence_{0x80000000u}; // apart from the client's own numbers
    std::set<uint64_t> memorySent_;
    // What the client says it mapped and has not been asked to unmap, address -> length: a
    // mapping it reports must be one a real mmap could have made next to these. The hang-up
    // watch's cleanup unmaps from its own thread.
    std::mutex mappedLock_;
    std::map<uint64_t, uint64_t> mapped_;
    std::atomic<bool> gone_{false}; // also set by the hang-up watch's cleanup
};

} // namespace devhost
