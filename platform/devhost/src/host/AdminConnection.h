// One administration connection on the host's event loop. Its replies never wait for the
// client: one it has no room for yet is kept, and nothing more is read from it until the kept
// reply has gone, so a client that sends and never reads stalls only itself.
#pragma once

#include <devhost/Channel.h>

#include <sys/types.h>

#include <optional>

namespace devhost {

class AdminConnection {
public:
    AdminConnection(UniqueFd socket, pid_t processId) : channel_(std::move(socket)), processId_(processId) {}

    Channel &Connection() { return channel_; }
    pid_t ProcessId() const { return processId_; }
    // A reply is kept until the client makes room: wait for the socket to be writable, not readable.
    bool Waiting() const { return kept_.has_value(); }

    // Sends the reply, or keeps it. False when the connection has failed.
    bool Reply(protocol::MessageType type, uint32_t sequence, std::vector<uint8_t> body, UniqueFd descriptor = {});
    // Sends the kept reply if there is room now. False when the connection has failed.
    bool Flush();

private:
    struct Kept {
        protocol::MessageType type;
        uint32_t sequence;
        std::vector<uint8_t> body;
        UniqueFd descriptor;
    };

    Channel channel_;
    pid_t processId_;
    std::optional<Kept> kept_;
};

} // namespace devhost
