#include <devhost/AdminClient.h>
#include <devhost/Channel.h>

namespace devhost {

std::optional<AdminReply> AdminExchange(const HostPaths &paths, const std::string &request, std::string &error,
                                        std::chrono::milliseconds timeout)
{
    if (paths.root.empty()) {
        error = kNoMachineRoot;
        return std::nullopt;
    }
    std::optional<Channel> channel = Channel::Connect(paths.adminSocket.string(), error);
    if (!channel) {
        error =
            "no device host answers on " + paths.root.string() + " (" + error + "); start one with vexlo-devhost start";
        return std::nullopt;
    }
    bool sent = channel->Send(protocol::MessageType::Admin, 1,
                              {reinterpret_cast<const uint8_t *>(request.data()), request.size()});
    // A refused connection may be closed before the request goes out; the refusal is there to read.
    Received received = channel->Receive(sent ? timeout : std::chrono::milliseconds(0));
    if (!received.message) {
        error = received.error == ReceiveError::TimedOut && sent ? "the device host did not answer in time"
                                                                 : "the device host closed the admin connection";
        return std::nullopt;
    }
    if (std::optional<Refusal> refusal = RefusalIn(*received.message)) {
        error = refusal->text;
        return std::nullopt;
    }
    const std::vector<uint8_t> &body = received.message->body;
    std::string text(body.begin(), body.end());
    if (received.message->type == protocol::MessageType::Error) {
        error = "the device host refused the request: " +
                (text.size() > sizeof(protocol::ErrorReply) ? text.substr(sizeof(protocol::ErrorReply)) : text);
        return std::nullopt;
    }
    return AdminReply{std::move(text), std::move(received.message->descriptor)};
}

std::optional<std::string> AdminCall(const HostPaths &paths, const std::string &request, std::string &error,
                                     std::chrono::milliseconds timeout)
{
    std::optional<AdminReply> reply = AdminExchange(paths, request, error, timeout);
    if (!reply) {
        return std::nullopt;
    }
    return std::move(reply->text);
}

} // namespace devhost
