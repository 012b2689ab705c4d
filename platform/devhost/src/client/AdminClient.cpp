#include <devhost/AdminClient.h>
#include <devhost/Channel.h>

namespace devhost {

std::optional<std::string> AdminCall(const HostPaths &paths, const std::string &request, std::string &error,
                                     std::chrono::milliseconds timeout)
{
    std::optional<Channel> channel = Channel::Connect(paths.adminSocket.string(), error);
    if (!channel) {
        error = "no device host answers on " + paths.root.string() + " (" + error + "); start one with vexlo-devhost start";
        return std::nullopt;
    }
    if (!channel->Send(protocol::MessageType::Admin, 1,
                       {reinterpret_cast<const uint8_t *>(request.data()), request.size()})) {
        error = "the device host closed the admin connection";
        return std::nullopt;
    }
    Received received = channel->Receive(timeout);
    if (!received.message) {
        error = received.error == ReceiveError::TimedOut ? "the device host did not answer in time"
                                                         : "the device host closed the admin connection";
        return std::nullopt;
    }
    const std::vector<uint8_t> &body = received.message->body;
    std::string text(body.begin(), body.end());
    if (received.message->type == protocol::MessageType::Error) {
        error = "the device host refused the request: " +
                (text.size() > sizeof(protocol::ErrorReply) ? text.substr(sizeof(protocol::ErrorReply)) : text);
        return std::nullopt;
    }
    return text;
}

} // namespace devhost
