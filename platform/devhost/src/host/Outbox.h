// Sends to one client from any thread for as long as its connection lasts, for answers that
// come later than the request (a mutex granted, a wait timed out). After Close, sends are
// dropped. A client that does not read its messages is disconnected instead of waited for, so
// that the thread answering it (another client's, or the host's timer) never blocks.
#pragma once

#include <devhost/Channel.h>

#include <mutex>

namespace devhost {

class Outbox {
public:
    explicit Outbox(Channel &channel) : channel_(&channel) {}

    void Send(protocol::MessageType type, uint32_t sequence, std::span<const uint8_t> body)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (channel_ != nullptr && !channel_->Send(type, sequence, body, -1, false)) {
            channel_->Shutdown();
        }
    }

    void Close()
    {
        std::lock_guard<std::mutex> hold(lock_);
        channel_ = nullptr;
    }

private:
    std::mutex lock_;
    Channel *channel_;
};

} // namespace devhost
