// One client connection's side of the system services: its registry key handles and handles on
// named objects, the requests that use them, and what its end releases. It is served on the
// connection's own thread; only the answers to pending mutex acquires come from elsewhere,
// through its Outbox.
#pragma once

#include "Outbox.h"
#include "SystemServices.h"

#include <devhost/Channel.h>

#include <registry/Store.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace devhost {

class SystemConnection {
public:
    SystemConnection(SystemServices &services, Channel &channel);
    ~SystemConnection() { End(); }
    SystemConnection(const SystemConnection &) = delete;
    SystemConnection &operator=(const SystemConnection &) = delete;

    static bool Serves(protocol::MessageType type);
    void Serve(const Message &message);
    // The process has gone: its pending acquires are dropped, the mutexes its threads own
    // abandoned, its notifications ended, its keys and objects closed. Runs once.
    void End();

private:
    using Status = protocol::SystemStatus;

    // A key handle: the key it stands for and the rights it grants. One opened below
    // HKEY_CLASSES_ROOT also keeps its path there, so that what is opened below it merges the
    // two hives again.
    struct KeyHandle {
        registry::KeyId key{}; // KeyId{} for the classes root itself
        std::optional<std::u16string> classesPath;
        uint32_t access = 0;
    };

    void Refuse(uint32_t sequence, protocol::ErrorReason reason, const std::string &text);
    void ReplyStatus(uint32_t sequence, Status status);
    // A handle id not in use, below the predefined roots' values.
    uint32_t NewHandle();

    struct RealKey {
        Status status;
        registry::KeyId key{};
    };

    // RegistryRequests.cpp
    // The handle `id` (a predefined root or the connection's own), or the status refusing it.
    std::optional<KeyHandle> FindKey(uint32_t id, Status &status) const;
    // The same when the handle grants `wanted`.
    std::optional<KeyHandle> Usable(uint32_t id, uint32_t wanted, Status &status) const;
    // The store's key behind the handle when it grants `wanted`.
    RealKey RealKeyOf(uint32_t id, uint32_t wanted);
    void OpenKey(const Message &message, bool create);
    void CloseKey(const Message &message);
    void QueryValue(const Message &message);
    void SetValue(const Message &message);
    void DeleteValue(const Message &message);
    void DeleteKey(const Message &message, bool tree);
    Status DeleteContents(registry::KeyId key);
    void EnumerateKey(const Message &message);
    void EnumerateValue(const Message &message);
    void NotifyChange(const Message &message);
    void ReplyValue(uint32_t sequence, Status status, uint32_t type, std::span<const uint8_t> data,
                    const std::u16string *name = nullptr);

    // ObjectRequests.cpp
    void CreateEvent(const Message &message);
    void CreateMutex(const Message &message);
    void OpenObject(const Message &message, NamedObject::Kind kind);
    void ReplyOpened(uint32_t sequence, const NamedObjects::Opened &opened);
    void CloseObject(const Message &message);
    std::shared_ptr<SharedMutex> FindMutex(uint32_t handle) const;
    void AcquireMutex(const Message &message);
    void ReleaseMutex(const Message &message);
    void ThreadEnded(const Message &message);

    SystemServices &services_;
    Channel &channel_;
    std::shared_ptr<Outbox> outbox_;
    uint64_t connection_;
    uint32_t nextHandle_ = 1;
    std::map<uint32_t, KeyHandle> keys_;
    std::map<uint32_t, std::shared_ptr<NamedObject>> objects_;
    bool ended_ = false;
};

} // namespace devhost
