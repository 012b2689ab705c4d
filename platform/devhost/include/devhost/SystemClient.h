// The system services of the logon session as one process reaches them: the registry with its
// change notifications, and the session's named events and mutexes, all kept by the device host
// of the machine root. The Win32 registry, event and mutex functions are written on top of it.
//
// One connection per process (ForProcess), made at the first call and shared by every thread:
// each call waits only for its own reply, so a thread waiting for a mutex holds up no other.
// Handles are this client's 64-bit values and name the connection they were made on: after the
// connection broke (the host stopped), they report HandleRevoked, while the next call that needs
// no old handle connects anew. The predefined roots are protocol::kClassesRoot, kCurrentUser and
// kLocalMachine. A thread that owned a mutex, or registered a notification bound to it, tells the
// host when it ends, which abandons or ends them, as the system does for a thread.
//
//   SystemClient &system = SystemClient::ForProcess();
//   auto key = system.CreateKey(protocol::kCurrentUser, u"Software\\Vexlo", protocol::kKeySetValue);
//   if (key.status == protocol::SystemStatus::Ok) { system.SetValue(key.key, u"Rate", 4, bytes);
//   system.CloseKey(key.key); }
#pragma once

#include <devhost/MachineRoot.h>
#include <devhost/Protocol.h>
#include <devhost/UniqueFd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace devhost {

class SystemClient {
public:
    using Status = protocol::SystemStatus;

    // The client of this process. Each connection goes to the machine root MachineRoot() names
    // when it is made, so after its host has gone the process follows the root it names now.
    static SystemClient &ForProcess();
    // A client of its own for the host serving `paths` (tests; tools that name a root).
    explicit SystemClient(HostPaths paths);
    ~SystemClient();
    SystemClient(const SystemClient &) = delete;
    SystemClient &operator=(const SystemClient &) = delete;

    // ---- Registry ----
    struct KeyOpened {
        Status status;
        uint64_t key = 0;
        bool createdNew = false;
    };
    struct ValueRead {
        Status status;
        uint32_t type = 0;
        std::vector<uint8_t> data{};
    };
    struct NamedValue {
        Status status;
        std::u16string name{};
        uint32_t type = 0;
        std::vector<uint8_t> data{};
    };
    struct SubkeyName {
        Status status;
        std::u16string name{};
    };

    // `access` is what the new handle grants (protocol::kKeyQueryValue | ...).
    KeyOpened OpenKey(uint64_t base, std::u16string_view path, uint32_t access);
    // Creates the key and its missing parents; needs kKeyCreateSubKey on `base`.
    KeyOpened CreateKey(uint64_t base, std::u16string_view path, uint32_t access);
    // Also ends the notifications registered on the handle, signalling their events.
    Status CloseKey(uint64_t key);
    ValueRead QueryValue(uint64_t key, std::u16string_view name);
    Status SetValue(uint64_t key, std::u16string_view name, uint32_t type, std::span<const uint8_t> data);
    Status DeleteValue(uint64_t key, std::u16string_view name);
    // The key at `path` below `key`, which must have no subkeys; an empty path deletes `key` itself.
    Status DeleteKey(uint64_t key, std::u16string_view path);
    // The key at `path` with everything below it; an empty path empties `key` and keeps it.
    Status DeleteTree(uint64_t key, std::u16string_view path);
    // Entry `index` in the order of the moment: NoMoreItems past the last one.
    SubkeyName EnumerateKey(uint64_t key, uint32_t index);
    NamedValue EnumerateValue(uint64_t key, uint32_t index);
    // One signal of `eventFd` (an eventfd, which the host keeps a duplicate of) at the first change
    // the filter names, at the key's deletion, or when the key handle is closed, also by the end of
    // the connection to the host, however the host went; without protocol::kNotifyThreadAgnostic
    // also when the calling thread ends. KeyDeleted once the watched key is gone.
    Status NotifyChange(uint64_t key, bool watchSubtree, uint32_t filter, int eventFd);

    // ---- Named objects; an empty name makes an unnamed object ----
    struct ObjectOpened {
        Status status;
        uint64_t handle = 0;
        bool alreadyExisted = false; // a create that opened the existing object of the name
        bool manualReset = false;    // events: the kind its creator chose
        UniqueFd event{};            // events: the shared eventfd (EFD_NONBLOCK)
    };
    struct Acquired {
        Status status;
        protocol::WaitOutcome outcome = protocol::WaitOutcome::TimedOut;
    };

    ObjectOpened CreateEvent(std::u16string_view name, bool manualReset, bool initialState);
    ObjectOpened OpenEvent(std::u16string_view name);
    // A new mutex is owned by the calling thread when `initialOwner` is set; an existing one is
    // only opened.
    ObjectOpened CreateMutex(std::u16string_view name, bool initialOwner);
    ObjectOpened OpenMutex(std::u16string_view name);
    Status CloseObject(uint64_t handle);
    // For the calling thread; `timeoutMs` 0 answers at once, protocol::kWaitForever never times out.
    Acquired AcquireMutex(uint64_t handle, uint32_t timeoutMs);
    Status ReleaseMutex(uint64_t handle);

    // What went wrong in this thread's last call that failed with HostUnreachable (or that the
    // host refused as malformed), for a message to a person.
    static std::string LastFailure();

    class Connection;

private:
    struct Exchange;
    // A request's body, made for the host's value of the handle it names.
    using BodyOf = std::function<std::vector<uint8_t>(uint32_t hostHandle)>;

    // The live connection, made when there is none; null when no host answers.
    std::shared_ptr<Connection> Current();
    // The connection a handle was made on (the live one for a predefined root), or null with
    // `status` saying why: InvalidHandle, HandleRevoked or HostUnreachable.
    std::shared_ptr<Connection> ConnectionOf(uint64_t handle, uint32_t &hostHandle, Status &status);
    Exchange Send(std::shared_ptr<Connection> connection, protocol::MessageType type, std::span<const uint8_t> body,
                  protocol::MessageType reply, int descriptor = -1);
    // One request on the connection of `handle`.
    Exchange Request(uint64_t handle, protocol::MessageType type, const BodyOf &body, protocol::MessageType reply,
                     int descriptor = -1);
    // The same for a request that a SystemReply answers.
    Status StatusRequest(uint64_t handle, protocol::MessageType type, const BodyOf &body, int descriptor = -1);
    KeyOpened Open(protocol::MessageType type, uint64_t base, std::u16string_view path, uint32_t access);
    Status KeyCall(protocol::MessageType type, uint64_t key, std::u16string_view text);
    ObjectOpened OpenObject(protocol::MessageType type, std::span<const uint8_t> body);

    HostPaths paths_; // under connectLock_
    bool followsMachineRoot_ = false;
    std::mutex connectLock_;
    std::shared_ptr<Connection> connection_;
    uint32_t generations_ = 0;
};

} // namespace devhost
