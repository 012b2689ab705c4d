// The system services' side of the wire: what the host answers to messages that a correct
// client never sends, and that it goes on serving everyone after them.
#include "SystemHost.h"

#include <devhost/Channel.h>
#include <devhost/ValueData.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <functional>
#include <string>

namespace devhost::test {
namespace {

using namespace protocol;

struct MalformedCase {
    const char *what;
    MessageType type;
    std::function<std::vector<uint8_t>()> body;
    std::function<UniqueFd()> descriptor;
    ErrorReason reason;
};

UniqueFd NoDescriptor()
{
    return UniqueFd();
}

UniqueFd MemoryOf(size_t size)
{
    UniqueFd memory(::memfd_create("test", MFD_CLOEXEC));
    EXPECT_EQ(::ftruncate(memory.Get(), static_cast<off_t>(size)), 0);
    return memory;
}

std::vector<uint8_t> Truncated(std::vector<uint8_t> body)
{
    body.pop_back();
    return body;
}

std::vector<uint8_t> KeyOpen(std::u16string_view path)
{
    return BodyWriter().Add(KeyOpenRequest{kCurrentUser, kKeySetValue}).String(path).Take();
}

std::vector<uint8_t> SetValueClaiming(uint32_t size, uint32_t inDescriptor, size_t carried)
{
    BodyWriter body;
    body.Add(SetValueRequest{kCurrentUser, 4, size, inDescriptor}).String(u"V");
    return body.Bytes(std::vector<uint8_t>(carried)).Take();
}

const MalformedCase kMalformed[] = {
    {"open without a body", MessageType::OpenKey, [] { return std::vector<uint8_t>(); }, NoDescriptor,
     ErrorReason::Malformed},
    {"open with a cut path", MessageType::OpenKey, [] { return Truncated(KeyOpen(u"Software")); }, NoDescriptor,
     ErrorReason::Malformed},
    {"close with bytes left over", MessageType::CloseKey,
     [] { return BodyWriter().Add(KeyRequest{1}).Add(uint8_t{0}).Take(); }, NoDescriptor, ErrorReason::Malformed},
    {"set carrying less than its size", MessageType::SetValue, [] { return SetValueClaiming(8, 0, 4); }, NoDescriptor,
     ErrorReason::Malformed},
    {"set carrying more than its size", MessageType::SetValue, [] { return SetValueClaiming(4, 0, 8); }, NoDescriptor,
     ErrorReason::Malformed},
    {"set in memory without the memory", MessageType::SetValue, [] { return SetValueClaiming(100000, 1, 0); },
     NoDescriptor, ErrorReason::Malformed},
    {"set in memory of another size", MessageType::SetValue, [] { return SetValueClaiming(100000, 1, 0); },
     [] { return MemoryOf(99999); }, ErrorReason::Malformed},
    {"set in memory over the limit", MessageType::SetValue, [] { return SetValueClaiming(kMaxValueData + 1, 1, 0); },
     [] { return MemoryOf(kMaxValueData + 1); }, ErrorReason::Malformed},
    {"notification without its eventfd", MessageType::NotifyChange,
     [] {
         return BodyWriter().Add(NotifyRequest{kCurrentUser, 1, kNotifyName, 1}).Take();
     },
     NoDescriptor, ErrorReason::Malformed},
    {"acquire for thread 0", MessageType::AcquireMutex,
     [] {
         return BodyWriter().Add(MutexRequest{1, 0, 0}).Take();
     },
     NoDescriptor, ErrorReason::Malformed},
    {"release cut short", MessageType::ReleaseMutex,
     [] {
         return Truncated(BodyWriter().Add(MutexRequest{1, 1, 0}).Take());
     },
     NoDescriptor, ErrorReason::Malformed},
    {"thread end with bytes left over", MessageType::ThreadEnded,
     [] { return BodyWriter().Add(ThreadRecord{1}).Add(uint8_t{0}).Take(); }, NoDescriptor, ErrorReason::Malformed},
    {"event creation without a name", MessageType::CreateEvent,
     [] {
         return BodyWriter().Add(CreateEventRequest{0, 0}).Take();
     },
     NoDescriptor, ErrorReason::Malformed},
    {"a type between the services", static_cast<MessageType>(140), [] { return std::vector<uint8_t>(); }, NoDescriptor,
     ErrorReason::UnknownType},
    {"a reply type sent as a request", MessageType::SystemReply, [] { return std::vector<uint8_t>(); }, NoDescriptor,
     ErrorReason::UnknownType},
};

class SystemProtocol : public SystemHost {
protected:
    Channel Connect()
    {
        std::string error;
        std::optional<Channel> channel = Channel::Connect(host->Paths().clientSocket.string(), error);
        if (!channel) {
            throw std::runtime_error(error);
        }
        return std::move(*channel);
    }

    // The reply to one message, waiting a bounded time.
    static Received Exchange(Channel &channel, MessageType type, uint32_t sequence, std::span<const uint8_t> body,
                             int descriptor = -1)
    {
        EXPECT_TRUE(channel.Send(type, sequence, body, descriptor));
        return channel.Receive(std::chrono::milliseconds(kSignalLimit));
    }
};

TEST_F(SystemProtocol, MalformedRequestsGetAnErrorAndTheConnectionGoesOn)
{
    Channel channel = Connect();
    uint32_t sequence = 1;
    for (const MalformedCase &test : kMalformed) {
        std::vector<uint8_t> body = test.body();
        UniqueFd descriptor = test.descriptor();
        Received reply = Exchange(channel, test.type, sequence, body, descriptor.Get());
        ASSERT_TRUE(reply.message) << test.what;
        EXPECT_EQ(reply.message->type, MessageType::Error) << test.what;
        EXPECT_EQ(reply.message->sequence, sequence) << test.what;
        auto error = BodyReader(reply.message->body).Read<ErrorReply>();
        ASSERT_TRUE(error) << test.what;
        EXPECT_EQ(error->reason, static_cast<uint32_t>(test.reason)) << test.what;
        ++sequence;
    }

    std::vector<uint8_t> open = KeyOpen(u"Software\\StillServed");
    Received reply = Exchange(channel, MessageType::CreateKey, sequence, open);
    ASSERT_TRUE(reply.message);
    ASSERT_EQ(reply.message->type, MessageType::KeyOpened);
    auto opened = BodyReader(reply.message->body).Read<KeyOpenedRecord>();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, static_cast<int32_t>(Status::Ok));

    std::unique_ptr<SystemClient> other = NewClient();
    EXPECT_EQ(other->OpenKey(kCurrentUser, u"Software\\StillServed", kKeyQueryValue).status, Status::Ok);
}

TEST_F(SystemProtocol, LargeValuesTravelInSealedMemoryOfTheirSize)
{
    std::unique_ptr<SystemClient> client = NewClient();
    SystemClient::KeyOpened key = client->CreateKey(kCurrentUser, u"Software\\Large", kKeySetValue | kKeyQueryValue);
    ASSERT_EQ(key.status, Status::Ok);
    ASSERT_EQ(client->SetValue(key.key, u"Blob", 3, std::vector<uint8_t>(kMaxInlineData + 1, 0x42)), Status::Ok);

    // On the wire, the reply carries no data bytes but a memfd of exactly the value's size.
    Channel channel = Connect();
    std::vector<uint8_t> open =
        BodyWriter().Add(KeyOpenRequest{kCurrentUser, kKeyQueryValue}).String(u"Software\\Large").Take();
    Received opened = Exchange(channel, MessageType::OpenKey, 1, open);
    ASSERT_TRUE(opened.message);
    auto record = BodyReader(opened.message->body).Read<KeyOpenedRecord>();
    ASSERT_TRUE(record);
    Received value =
        Exchange(channel, MessageType::QueryValue, 2, BodyWriter().Add(KeyRequest{record->key}).String(u"Blob").Take());
    ASSERT_TRUE(value.message);
    BodyReader reader(value.message->body);
    auto header = reader.Read<ValueRecord>();
    ASSERT_TRUE(header);
    EXPECT_EQ(header->inDescriptor, 1u);
    EXPECT_EQ(header->size, kMaxInlineData + 1);
    EXPECT_TRUE(reader.Done());
    ASSERT_TRUE(value.message->descriptor);
    EXPECT_EQ(::fcntl(value.message->descriptor.Get(), F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE);
    std::optional<std::vector<uint8_t>> data = TakeValueData(reader, header->size, true, value.message->descriptor);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, std::vector<uint8_t>(kMaxInlineData + 1, 0x42));
}

} // namespace
} // namespace devhost::test
