// The device host's arrivals and removals of one device-interface class, for the window
// manager's device notifications: a connection of its own to the host, subscribed to the class.
// The host's client lives inside kernel32; this is the whole of it that other libraries see.
#pragma once

#include <guiddef.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace win32 {

class InterfaceSubscription {
public:
    struct Change {
        bool arrived;
        std::u16string path;
    };

    // Connects to the host of the machine root, subscribes to `classGuid`, then lists the
    // interfaces present into `present`, so that no change falls between the list and the
    // changes that follow it (a change may show in both). Null, with the reason in `error`,
    // when no host serves the root or it refused.
    static std::unique_ptr<InterfaceSubscription> Open(const GUID &classGuid, std::vector<std::u16string> &present,
                                                       std::string &error);
    virtual ~InterfaceSubscription() = default;

    // Polls readable when changes may be waiting, and once the connection has ended. Changes
    // may be waiting already when Open returns: call Take before the first poll.
    virtual int Descriptor() const = 0;
    // The changes received, oldest first, without blocking; nothing once the connection has
    // ended (the host stopped), after the changes that came before the end were taken.
    virtual std::optional<std::vector<Change>> Take() = 0;

protected:
    InterfaceSubscription() = default;
    InterfaceSubscription(const InterfaceSubscription &) = delete;
    InterfaceSubscription &operator=(const InterfaceSubscription &) = delete;
};

} // namespace win32
