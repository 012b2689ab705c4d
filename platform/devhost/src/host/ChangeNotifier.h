// Change notifications of the registry, as the system keeps them: each registration watches one
// key (and, if asked, everything below it) for the kinds of change in its filter and signals its
// client's eventfd once, at the first such change, when the key is deleted, or when its key
// handle, its thread (unless thread-agnostic) or its connection ends. Then it is gone; the
// client re-arms with a new one. Every write the host's store commits reaches it, whoever made
// the write: any client, or the driver.
#pragma once

#include <devhost/UniqueFd.h>
#include <registry/Store.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace devhost {

class ChangeNotifier final : public registry::ChangeObserver {
public:
    struct Registration {
        uint64_t connection;
        uint32_t keyHandle;  // the connection's handle it was made on
        registry::KeyId key; // the key watched
        bool watchSubtree;
        uint32_t filter; // protocol::kNotifyName | kNotifyLastSet ...
        uint32_t thread; // the thread it ends with; 0 for thread-agnostic
        UniqueFd event;
    };

    // Its id, for Withdraw.
    uint64_t Add(Registration registration);
    // Takes back a registration that has not fired, without signalling it.
    void Withdraw(uint64_t id);

    // These end registrations as the system does when what they belong to ends: signalled.
    void EndForKeyHandle(uint64_t connection, uint32_t keyHandle);
    void EndForThread(uint64_t connection, uint32_t thread);
    void EndForConnection(uint64_t connection);

    void Changed(const registry::Change &change) override;

private:
    struct Entry {
        uint64_t id;
        Registration registration;
    };

    template <typename Ends>
    void SignalWhere(Ends &&ends);

    std::mutex lock_;
    uint64_t nextId_ = 1;
    std::vector<Entry> entries_;
};

} // namespace devhost
