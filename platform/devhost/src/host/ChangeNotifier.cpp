#include "ChangeNotifier.h"

#include <devhost/Protocol.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>

namespace devhost {

using registry::Change;
using registry::ChangeKind;
using registry::KeyId;

namespace {

// Signals without ever blocking: an eventfd whose counter is full is signalled already.
void Signal(const UniqueFd &event)
{
    pollfd writable{event.Get(), POLLOUT, 0};
    if (::poll(&writable, 1, 0) == 1 && (writable.revents & POLLOUT) != 0) {
        (void)::eventfd_write(event.Get(), 1);
    }
}

bool Contains(const std::vector<KeyId> &keys, KeyId key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool Matches(const ChangeNotifier::Registration &registration, const Change &change)
{
    if (Contains(change.deleted, registration.key)) {
        return true;
    }
    uint32_t kind = change.kind == ChangeKind::Subkeys ? protocol::kNotifyName : protocol::kNotifyLastSet;
    if ((registration.filter & kind) == 0) {
        return false;
    }
    return change.key == registration.key ||
           (registration.watchSubtree && Contains(change.ancestors, registration.key));
}

} // namespace

uint64_t ChangeNotifier::Add(Registration registration)
{
    std::lock_guard<std::mutex> hold(lock_);
    uint64_t id = nextId_++;
    entries_.push_back({id, std::move(registration)});
    return id;
}

void ChangeNotifier::Withdraw(uint64_t id)
{
    std::lock_guard<std::mutex> hold(lock_);
    std::erase_if(entries_, [id](const Entry &entry) { return entry.id == id; });
}

template <typename Ends>
void ChangeNotifier::SignalWhere(Ends &&ends)
{
    // Signalled outside the lock; the descriptors close with `ended`.
    std::vector<Entry> ended;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto first = std::stable_partition(entries_.begin(), entries_.end(),
                                           [&](const Entry &entry) { return !ends(entry.registration); });
        std::move(first, entries_.end(), std::back_inserter(ended));
        entries_.erase(first, entries_.end());
    }
    for (const Entry &entry : ended) {
        Signal(entry.registration.event);
    }
}

void ChangeNotifier::EndForKeyHandle(uint64_t connection, uint32_t keyHandle)
{
    SignalWhere([&](const Registration &registration) {
        return registration.connection == connection && registration.keyHandle == keyHandle;
    });
}

void ChangeNotifier::EndForThread(uint64_t connection, uint32_t thread)
{
    SignalWhere([&](const Registration &registration) {
        return registration.connection == connection && registration.thread != 0 && registration.thread == thread;
    });
}

void ChangeNotifier::EndForConnection(uint64_t connection)
{
    SignalWhere([&](const Registration &registration) { return registration.connection == connection; });
}

void ChangeNotifier::Changed(const Change &change)
{
    SignalWhere([&](const Registration &registration) { return Matches(registration, change); });
}

} // namespace devhost
