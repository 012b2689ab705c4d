// A subscription to one interface class on a connection of its own, which nothing else uses: so
// the host's pushed notifications are read as soon as they come, never behind a request.
#include "HostConnection.h"

#include <win32/InterfaceSubscription.h>

#include <poll.h>

#include <chrono>

namespace win32 {

namespace {

constexpr std::chrono::milliseconds kReadBound(100);

class HostSubscription final : public InterfaceSubscription {
public:
    explicit HostSubscription(devhost::Client client)
        : client_(std::move(client)), descriptor_(client_.RawChannel().Fd())
    {
    }

    int Descriptor() const override { return descriptor_; }

    std::optional<std::vector<Change>> Take() override
    {
        if (ended_) {
            return std::nullopt;
        }
        std::vector<Change> changes;
        // Those that came in while a request waited for its reply are held by the client already.
        while (std::optional<devhost::Client::InterfaceEvent> event =
                   client_.NextInterfaceEvent(std::chrono::milliseconds(0))) {
            changes.push_back({event->arrived, std::move(event->path)});
        }
        for (;;) {
            pollfd waiting{descriptor_, POLLIN, 0};
            if (::poll(&waiting, 1, 0) <= 0) {
                break;
            }
            // Readable: the message is there, so the wait is only a bound.
            if (std::optional<devhost::Client::InterfaceEvent> event = client_.NextInterfaceEvent(kReadBound)) {
                changes.push_back({event->arrived, std::move(event->path)});
                continue;
            }
            // Nothing more to read and the host has hung up: the changes so far are the last.
            if ((waiting.revents & (POLLHUP | POLLERR)) != 0) {
                ended_ = true;
            }
            break;
        }
        if (ended_ && changes.empty()) {
            return std::nullopt;
        }
        return changes;
    }

private:
    devhost::Client client_;
    int descriptor_;
    bool ended_ = false;
};

} // namespace

std::unique_ptr<InterfaceSubscription> InterfaceSubscription::Open(const GUID &classGuid,
                                                                   std::vector<std::u16string> &present,
                                                                   std::string &error)
{
    std::optional<devhost::Client> client = ConnectToHost(error);
    if (!client) {
        return nullptr;
    }
    if (!client->Subscribe(classGuid)) {
        error = client->LastError();
        return nullptr;
    }
    std::optional<std::vector<std::u16string>> paths = client->EnumerateInterfaces(classGuid);
    if (!paths) {
        error = client->LastError();
        return nullptr;
    }
    present = std::move(*paths);
    return std::make_unique<HostSubscription>(std::move(*client));
}

} // namespace win32
