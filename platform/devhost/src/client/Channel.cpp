#include <devhost/Channel.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

namespace devhost {

using protocol::Header;

BodyWriter &BodyWriter::String(std::u16string_view text)
{
    auto units = static_cast<uint16_t>(text.size());
    Add(units);
    return Bytes({reinterpret_cast<const uint8_t *>(text.data()), units * sizeof(char16_t)});
}

std::optional<std::span<const uint8_t>> BodyReader::Bytes(size_t count)
{
    if (rest_.size() < count) {
        return std::nullopt;
    }
    std::span<const uint8_t> bytes = rest_.first(count);
    rest_ = rest_.subspan(count);
    return bytes;
}

std::optional<std::u16string> BodyReader::String()
{
    std::optional<uint16_t> units = Read<uint16_t>();
    if (!units) {
        return std::nullopt;
    }
    std::optional<std::span<const uint8_t>> bytes = Bytes(*units * sizeof(char16_t));
    if (!bytes) {
        return std::nullopt;
    }
    std::u16string text(*units, u'\0');
    std::memcpy(text.data(), bytes->data(), bytes->size());
    return text;
}

std::optional<Channel> Channel::Connect(const std::string &path, std::string &error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        error = "the socket path " + path + " is longer than a socket address allows";
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!socket) {
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (::connect(socket.Get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        error = "cannot connect to " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return Channel(std::move(socket));
}

SendResult Channel::TrySend(protocol::MessageType type, uint32_t sequence, std::span<const uint8_t> body,
                            int descriptor)
{
    Header header{protocol::kMagic, protocol::kVersion, static_cast<uint16_t>(type), static_cast<uint32_t>(body.size()),
                  sequence};
    iovec parts[2] = {{&header, sizeof(header)}, {const_cast<uint8_t *>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = body.empty() ? 1 : 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr *rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &descriptor, sizeof(int));
    }
    std::lock_guard<std::mutex> hold(sendLock_);
    ssize_t sent;
    do {
        sent = ::sendmsg(socket_.Get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return SendResult::Full;
    }
    return sent == static_cast<ssize_t>(sizeof(header) + body.size()) ? SendResult::Sent : SendResult::Failed;
}

bool Channel::Send(protocol::MessageType type, uint32_t sequence, std::span<const uint8_t> body, int descriptor,
                   bool wait)
{
    for (;;) {
        SendResult result = TrySend(type, sequence, body, descriptor);
        if (result != SendResult::Full || !wait) {
            return result == SendResult::Sent;
        }
        // Room comes when the peer reads; a hang-up (ours by Shutdown, or the peer's) fails the
        // next attempt.
        pollfd room{socket_.Get(), POLLOUT, 0};
        if (::poll(&room, 1, -1) < 0 && errno != EINTR) {
            return false;
        }
    }
}

Received Channel::Receive(std::optional<std::chrono::milliseconds> timeout)
{
    Received result;
    if (timeout) {
        pollfd wait{socket_.Get(), POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&wait, 1, static_cast<int>(timeout->count()));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            result.error = ReceiveError::TimedOut;
            return result;
        }
    }
    // One byte more than the largest message tells an over-long one without MSG_TRUNC games.
    std::vector<uint8_t> buffer(protocol::kMaxMessage + 1);
    iovec part{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t received;
    do {
        received = ::recvmsg(socket_.Get(), &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0 && errno == ECONNRESET) {
        // A peer that closed with our messages unread is reported before what it sent last
        // (a refusal, say), which is still there to read.
        message.msg_controllen = sizeof(control);
        do {
            received = ::recvmsg(socket_.Get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        } while (received < 0 && errno == EINTR);
        if (received < 0 && errno == EAGAIN) {
            errno = ECONNRESET;
        }
    }
    if (received < 0) {
        result.error = errno == ECONNRESET ? ReceiveError::Closed : ReceiveError::Failed;
        result.detail = std::strerror(errno);
        return result;
    }
    if (received == 0) {
        result.error = ReceiveError::Closed;
        return result;
    }
    // Take ownership of every descriptor first, so none leaks whatever the verdict.
    std::vector<UniqueFd> descriptors;
    for (cmsghdr *rights = CMSG_FIRSTHDR(&message); rights != nullptr; rights = CMSG_NXTHDR(&message, rights)) {
        if (rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS) {
            size_t count = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(rights) + i * sizeof(int), sizeof(int));
                descriptors.emplace_back(fd);
            }
        }
    }
    auto malformed = [&](std::string detail) {
        result.error = ReceiveError::Malformed;
        result.detail = std::move(detail);
        return std::move(result);
    };
    if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || received > static_cast<ssize_t>(protocol::kMaxMessage)) {
        return malformed("message longer than " + std::to_string(protocol::kMaxMessage) + " bytes");
    }
    if (static_cast<size_t>(received) < sizeof(Header)) {
        return malformed("message of " + std::to_string(received) + " bytes is shorter than the header");
    }
    Header header;
    std::memcpy(&header, buffer.data(), sizeof(header));
    if (header.magic != protocol::kMagic) {
        return malformed("bad magic number");
    }
    if (header.version != protocol::kVersion) {
        result.error = ReceiveError::BadVersion;
        result.detail = "protocol version " + std::to_string(header.version) + " is not the host's version " +
                        std::to_string(protocol::kVersion);
        return result;
    }
    if (header.length != static_cast<size_t>(received) - sizeof(header)) {
        return malformed("header announces " + std::to_string(header.length) + " body bytes, message carries " +
                         std::to_string(static_cast<size_t>(received) - sizeof(header)));
    }
    if (descriptors.size() > 1) {
        return malformed("more than one descriptor passed with a message");
    }
    Message parsed;
    parsed.type = static_cast<protocol::MessageType>(header.type);
    parsed.sequence = header.sequence;
    parsed.body.assign(buffer.begin() + sizeof(header), buffer.begin() + received);
    if (!descriptors.empty()) {
        parsed.descriptor = std::move(descriptors.front());
    }
    result.message = std::move(parsed);
    return result;
}

void Channel::Shutdown()
{
    ::shutdown(socket_.Get(), SHUT_RDWR);
}

std::vector<uint8_t> ErrorBody(protocol::ErrorReason reason, std::string_view text)
{
    BodyWriter body;
    body.Add(protocol::ErrorReply{static_cast<uint32_t>(reason)});
    body.Bytes({reinterpret_cast<const uint8_t *>(text.data()), text.size()});
    return body.Take();
}

std::optional<Refusal> RefusalIn(const Message &message)
{
    if (message.type != protocol::MessageType::Error) {
        return std::nullopt;
    }
    BodyReader reader(message.body);
    std::optional<protocol::ErrorReply> error = reader.Read<protocol::ErrorReply>();
    if (!error) {
        return std::nullopt;
    }
    auto reason = static_cast<protocol::ErrorReason>(error->reason);
    if (reason != protocol::ErrorReason::OtherUser && reason != protocol::ErrorReason::ConnectionLimit) {
        return std::nullopt;
    }
    std::span<const uint8_t> text = reader.Rest();
    return Refusal{reason, std::string(text.begin(), text.end())};
}

} // namespace devhost
