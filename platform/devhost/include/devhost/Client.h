// A client process's connection to the device host: enumeration and notifications of device
// interfaces, handles and synchronous device I/O control. While a request is pending it
// answers the host's caller-context callbacks from this process's own memory and handles.
#pragma once

#include <devhost/Channel.h>
#include <devhost/MachineRoot.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace devhost {

class Client {
public:
    // What a handle value of this process stands for when the host asks to resolve it: the
    // object's kind (none for a kind the host cannot take, such as a file), the access granted
    // to the handle and a descriptor of the object that the reply carries.
    struct HandleObject {
        std::optional<protocol::ObjectType> type;
        uint32_t access = 0;
        UniqueFd descriptor;
    };
    // Looks a handle value up in this process's handle table; nothing for a value that names no
    // object. The client checks type and access itself, the same way for every object.
    using HandleResolver = std::function<std::optional<HandleObject>(uint64_t handle)>;

    // Connects to the host serving `paths`; an empty client and the reason when none answers.
    // `resolver` answers the host's handle resolutions for handles not given to RegisterObject.
    static std::optional<Client> Connect(const HostPaths &paths, std::string &error, HandleResolver resolver = {});
    // A client on a socket connected by other means (one end of a socketpair, in tests).
    static Client Adopt(Channel channel) { return Client(std::move(channel)); }

    struct InterfaceEvent {
        bool arrived;
        GUID classGuid;
        std::u16string path;
    };
    struct Created {
        int32_t status;
        uint32_t handle;
    };
    struct IoResult {
        int32_t status;
        uint64_t information;
    };

    // Each returns nothing when the host could not serve the request; LastError() says why.
    std::optional<std::vector<std::u16string>> EnumerateInterfaces(const GUID &classGuid);
    bool Subscribe(const GUID &classGuid);
    bool Unsubscribe(const GUID &classGuid);
    // The oldest arrival or removal pushed since the last call, waiting at most `timeout`.
    std::optional<InterfaceEvent> NextInterfaceEvent(std::chrono::milliseconds timeout);

    // `access` is FILE_READ_DATA (1) | FILE_WRITE_DATA (2).
    std::optional<Created> CreateHandle(std::u16string_view path, uint32_t access);
    std::optional<int32_t> CloseHandle(uint32_t handle);
    // Buffers as the control code's method says: copied for the buffered and direct methods (up
    // to protocol::kMaxIoBuffer bytes each), reached by address through the host's callbacks for
    // METHOD_NEITHER.
    std::optional<IoResult> DeviceIoControl(uint32_t handle, uint32_t code, const void *input, uint32_t inputLength,
                                            void *output, uint32_t outputLength);

    // An object this process can hand the host by handle value (an event is an eventfd), for
    // clients without a handle table of their own.
    void RegisterObject(uint64_t handle, protocol::ObjectType type, uint32_t access, int fd);

    const std::string &LastError() const { return lastError_; }
    std::optional<protocol::ErrorReason> LastErrorReason() const { return lastReason_; }

    // For tests of the protocol itself: the connection underneath.
    Channel &RawChannel() { return channel_; }

    Client(Client &&) = default;
    ~Client();

private:
    explicit Client(Channel channel) : channel_(std::move(channel)) {}

    std::optional<Message> Call(protocol::MessageType type, std::span<const uint8_t> body, protocol::MessageType reply,
                                int descriptor = -1);
    // The host's callbacks of a pending request, a function each.
    void ServeCallback(const Message &callback);
    void ServeProbeRead(const Message &callback);
    void ServeProbeWrite(const Message &callback);
    void ServeWriteUser(const Message &callback);
    void ServeMapPages(const Message &callback);
    void ServeUnmapPages(const Message &callback);
    void ServeResolveHandle(const Message &callback);
    void Reply(protocol::MessageType type, uint32_t sequence, std::span<const uint8_t> body, int descriptor = -1);
    std::optional<HandleObject> FindObject(uint64_t handle) const;

    struct Object {
        protocol::ObjectType type;
        uint32_t access;
        UniqueFd fd;
    };

    Channel channel_;
    HandleResolver resolver_;
    uint32_t nextSequence_ = 1;
    std::deque<InterfaceEvent> events_;
    std::map<uint64_t, Object> objects_;
    std::map<uint64_t, UniqueFd> memory_;  // host memory objects, by id
    std::map<uintptr_t, size_t> mappings_; // what the host mapped here, to be unmapped by it
    std::string lastError_;
    std::optional<protocol::ErrorReason> lastReason_;
};

} // namespace devhost
