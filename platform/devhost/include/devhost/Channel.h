// Framed messages of the device host's protocol on a SOCK_SEQPACKET socket: one send is one
// message, with at most one descriptor passed along (SCM_RIGHTS). Both sides use this.
#pragma once

#include <devhost/Protocol.h>
#include <devhost/UniqueFd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace devhost {

struct Message {
    protocol::MessageType type;
    uint32_t sequence = 0;
    std::vector<uint8_t> body;
    UniqueFd descriptor; // passed with the message, if any
};

// A body being built: fixed records, raw bytes and strings appended in order.
class BodyWriter {
public:
    template <typename Record>
    BodyWriter &Add(const Record &record)
    {
        static_assert(std::is_trivially_copyable_v<Record>);
        return Bytes({reinterpret_cast<const uint8_t *>(&record), sizeof(record)});
    }
    BodyWriter &Bytes(std::span<const uint8_t> bytes)
    {
        body_.insert(body_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    BodyWriter &String(std::u16string_view text);
    std::vector<uint8_t> Take() { return std::move(body_); }

private:
    std::vector<uint8_t> body_;
};

// Reads a received body front to back; every read checks the length, and Done() that nothing
// is left over, so a truncated or over-long message is refused, never read past.
class BodyReader {
public:
    explicit BodyReader(std::span<const uint8_t> body) : rest_(body) {}

    template <typename Record>
    std::optional<Record> Read()
    {
        static_assert(std::is_trivially_copyable_v<Record>);
        if (rest_.size() < sizeof(Record)) {
            return std::nullopt;
        }
        Record record;
        std::memcpy(&record, rest_.data(), sizeof(record));
        rest_ = rest_.subspan(sizeof(record));
        return record;
    }
    std::optional<std::span<const uint8_t>> Bytes(size_t count);
    std::optional<std::u16string> String();
    std::span<const uint8_t> Rest() const { return rest_; }
    bool Done() const { return rest_.empty(); }

private:
    std::span<const uint8_t> rest_;
};

enum class ReceiveError { Closed, TimedOut, Malformed, BadVersion, Failed };

struct Received {
    std::optional<Message> message;
    ReceiveError error = ReceiveError::Failed;
    std::string detail; // what was wrong with a malformed message
};

enum class SendResult { Sent, Full, Failed };

// One end of a connection. Sends may come from any thread (pushed notifications and replies
// are whole messages); receiving is for one thread at a time.
class Channel {
public:
    explicit Channel(UniqueFd socket) : socket_(std::move(socket)) {}

    // Connects to the socket at `path`; an empty channel and the reason when it cannot.
    static std::optional<Channel> Connect(const std::string &path, std::string &error);

    // Never waits: Full when the socket's queue has no room for the message now.
    SendResult TrySend(protocol::MessageType type, uint32_t sequence, std::span<const uint8_t> body,
                       int descriptor = -1);
    // A send that may wait does so until there is room or the connection ends (Shutdown ends
    // the wait too); one that may not (`wait` false) fails when the queue is full. No lock is
    // held while waiting, so a peer that does not read holds up only the thread sending to it.
    bool Send(protocol::MessageType type, uint32_t sequence, std::span<const uint8_t> body, int descriptor = -1,
              bool wait = true);
    // Waits at most `timeout` (forever when none) for the next message.
    Received Receive(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // Ends both directions, so that a thread waiting in Receive sees the connection close.
    void Shutdown();

    int Fd() const { return socket_.Get(); }

    Channel(Channel &&other) noexcept : socket_(std::move(other.socket_)) {}

private:
    UniqueFd socket_;
    std::mutex sendLock_;
};

// The error reply's reason and text.
std::vector<uint8_t> ErrorBody(protocol::ErrorReason reason, std::string_view text);

// What the host says when it refuses a whole connection (another user's, or one over its limits),
// whatever the sequence number: its reason and text; nothing for any other message.
struct Refusal {
    protocol::ErrorReason reason;
    std::string text;
};
std::optional<Refusal> RefusalIn(const Message &message);

} // namespace devhost
