#include "FuzzConnection.h"

#include "HostProcess.h"

#include <VexloPublic.h>
#include <devhost/SealedMemory.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace devhost::fuzz {

using protocol::MessageType;

namespace {

constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusAccessViolation = static_cast<int32_t>(0xC0000005);
constexpr uint32_t kThreadBase = 0x7000; // the fuzzer's made-up thread ids
const std::u16string kOwnKey = u"Software\\Fuzz";
const std::u16string kObjectPrefix = u"Fuzz";

// Control codes on the well-behaved client's device that belong to the device as a whole: a
// stream start, stop or settings change takes them from that client by right.
bool ChangesTheSharedStream(uint32_t code)
{
    uint32_t function = FUNCTION_FROM_CTL_CODE(code);
    return function == 0x802 || function == 0x803 || function == 0x805;
}

const std::vector<uint32_t> kCodes = {
    IOCTL_START_STREAMING,
    IOCTL_STOP_STREAMING,
    IOCTL_GET_SETTINGS,
    IOCTL_SET_SETTINGS,
    IOCTL_MAP_PLAYBACK_BUFFERS,
    IOCTL_MAP_RECORD_BUFFERS,
    IOCTL_UNMAP_BUFFERS,
    IOCTL_SET_BANK_EVENTS,
    IOCTL_NOP_80A,
    IOCTL_NOP_80B,
    IOCTL_GET_DEVICE_INFO,
    IOCTL_GET_CHANNEL_TABLE,
    IOCTL_GET_INTERRUPT_STATISTICS,
    IOCTL_NOP_812,
    IOCTL_OPEN_CONNECTION,
    IOCTL_CLOSE_CONNECTION,
    IOCTL_READ_MESSAGES,
    IOCTL_SEND_MESSAGE,
    IOCTL_GET_CURRENT_BANK,
    IOCTL_GET_DRIVER_VERSION,
    IOCTL_SET_MESSAGE_RECEIVE,
    IOCTL_READ_REGISTER,
};

// Every type the protocol knows, requests and replies alike, and some it does not.
const std::vector<uint16_t> kTypes = {1,   2,   3,   4,   5,   6,   7,   32,  33,  34,  35,  36,  37,    64,
                                      65,  96,  97,  98,  99,  100, 101, 112, 113, 114, 115, 116, 128,   129,
                                      130, 131, 132, 133, 134, 135, 136, 137, 138, 144, 145, 146, 147,   148,
                                      149, 150, 151, 160, 161, 162, 163, 164, 165, 0,   127, 255, 0xFFFF};

template <typename Record>
std::vector<uint8_t> Body(const Record &record)
{
    return BodyWriter().Add(record).Take();
}

std::string TypeName(uint16_t type)
{
    return "type " + std::to_string(type);
}

} // namespace

FuzzConnection::FuzzConnection(Channel channel, Random &random, const Descriptors &descriptors, Tally &tally,
                               const Targets &targets)
    : channel_(std::move(channel)), random_(random), descriptors_(descriptors), tally_(tally), targets_(targets)
{
    tally_.connections++;
}

void FuzzConnection::Note(const std::string &what)
{
    recent_.push_back(what);
    if (recent_.size() > 8) {
        recent_.pop_front();
    }
}

uint32_t FuzzConnection::Send(MessageType type, std::vector<uint8_t> body, int descriptor)
{
    uint32_t sequence = nextSequence_++;
    Note(TypeName(static_cast<uint16_t>(type)) + " of " + std::to_string(body.size()) + " bytes" +
         (descriptor >= 0 ? " with a descriptor" : ""));
    tally_.messages++;
    if (!channel_.Send(type, sequence, body, descriptor)) {
        tally_.refusedBySocket++;
    }
    return sequence;
}

bool FuzzConnection::SendRaw(const std::vector<uint8_t> &frame)
{
    Note("raw frame of " + std::to_string(frame.size()) + " bytes");
    tally_.messages++;
    ssize_t sent = ::send(channel_.Fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EMSGSIZE) {
        tally_.refusedBySocket++;
        return true;
    }
    return sent >= 0;
}

bool FuzzConnection::Step()
{
    bool alive = true;
    switch (random_.Below(10)) {
    case 0: alive = SendGarbage(); break;
    case 1: alive = SendAnyType(); break;
    case 2:
    case 3:
    case 4: alive = SendSystemRequest(); break;
    case 5: alive = HoldAndDrop(); break;
    default: alive = UseDeviceHandle(); break;
    }
    return alive && Ping();
}

bool FuzzConnection::Ping()
{
    tally_.pings++;
    uint32_t sequence = nextSequence_++;
    if (!channel_.Send(MessageType::EnumerateInterfaces, sequence,
                       Body(protocol::InterfaceClass{devhost::test::kAudioInterface}))) {
        tally_.droppedByHost++;
        return false;
    }
    return AwaitAnswer(sequence) == Reply::Answered;
}

FuzzConnection::Reply FuzzConnection::AwaitAnswer(uint32_t sequence)
{
    auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            std::string last;
            for (const std::string &what : recent_) {
                last += "\n    " + what;
            }
            throw Finding("the host answered nothing for " + std::to_string(kAnswerLimit.count()) +
                          " s after these messages:" + last);
        }
        Received received = channel_.Receive(left);
        if (!received.message) {
            if (received.error == ReceiveError::TimedOut) {
                continue;
            }
            if (received.error == ReceiveError::Malformed || received.error == ReceiveError::BadVersion) {
                throw Finding("the host sent a malformed message: " + received.detail);
            }
            tally_.droppedByHost++;
            return Reply::Closed;
        }
        const Message &message = *received.message;
        switch (message.type) {
        case MessageType::ProbeRead:
        case MessageType::ProbeWrite:
        case MessageType::WriteUser:
        case MessageType::MapPages:
        case MessageType::UnmapPages:
        case MessageType::ResolveHandle:
            tally_.callbacks++;
            if (!AnswerCallback(message)) {
                return Reply::Closed;
            }
            continue;
        case MessageType::InterfaceArrival:
        case MessageType::InterfaceRemoval: continue;
        case MessageType::Error: tally_.errors++; break;
        default:
            tally_.replies++;
            Record(message);
            break;
        }
        expected_.erase(message.sequence);
        if (message.sequence == sequence) {
            return Reply::Answered;
        }
    }
}

void FuzzConnection::Record(const Message &reply)
{
    auto expected = expected_.find(reply.sequence);
    if (expected == expected_.end()) {
        return;
    }
    BodyReader reader(reply.body);
    switch (expected->second) {
    case Expect::DeviceHandleShared:
    case Expect::DeviceHandleOwn:
        if (auto created = reader.Read<protocol::HandleCreatedRecord>(); created && created->status == kStatusSuccess) {
            handles_.push_back({created->handle, expected->second == Expect::DeviceHandleShared});
        }
        break;
    case Expect::OwnKey:
    case Expect::RoamingKey:
        if (auto opened = reader.Read<protocol::KeyOpenedRecord>(); opened && opened->status == 0) {
            (expected->second == Expect::OwnKey ? ownKeys_ : roamingKeys_).push_back(opened->key);
        }
        break;
    case Expect::Object:
        if (auto opened = reader.Read<protocol::ObjectOpenedRecord>(); opened && opened->status == 0) {
            objects_.push_back(opened->handle);
        }
        break;
    case Expect::Nothing: break;
    }
}

bool FuzzConnection::AnswerCallback(const Message &callback)
{
    BodyReader reader(callback.body);
    uint32_t mode = random_.Below(100);
    if (mode >= 98) {
        // The process vanishes in the middle of its request.
        tally_.droppedByFuzzer++;
        channel_.Shutdown();
        return false;
    }
    if (mode >= 80) {
        // Something else first: a wrong answer, another request or garbage, each of which the
        // host must refuse while it keeps waiting for the real answer.
        tally_.wrongAnswers++;
        switch (random_.Below(4)) {
        case 0:
            Send(static_cast<MessageType>(static_cast<uint16_t>(callback.type) + 16), random_.Bytes(random_.Below(40)));
            break;
        case 1: Send(MessageType::EnumerateInterfaces, Body(protocol::InterfaceClass{})); break;
        case 2: SendRaw(random_.Bytes(random_.Below(20))); break;
        default: {
            // The right type with a sequence of another callback.
            tally_.messages++;
            channel_.Send(static_cast<MessageType>(static_cast<uint16_t>(callback.type) + 16), callback.sequence + 1,
                          Body(protocol::StatusRecord{kStatusSuccess}));
            break;
        }
        }
    }
    bool wrong = mode >= 60 && mode < 80;
    if (wrong) {
        tally_.wrongAnswers++;
    }
    auto reply = [&](MessageType type, std::vector<uint8_t> body, int descriptor = -1) {
        if (wrong && random_.Chance(50)) {
            // Truncated or padded: the host must not read past it nor take it as an answer.
            body.resize(random_.Chance(50) && !body.empty() ? random_.Below(static_cast<uint32_t>(body.size()))
                                                            : body.size() + 1 + random_.Below(64));
        }
        tally_.messages++;
        channel_.Send(type, callback.sequence, body, descriptor);
    };
    switch (callback.type) {
    case MessageType::ProbeRead: {
        auto range = reader.Read<protocol::UserRange>();
        uint64_t length = range ? range->length : 0;
        if (wrong && random_.Chance(50)) {
            reply(MessageType::ProbeReadReply, Body(protocol::StatusRecord{kStatusAccessViolation}));
            return true;
        }
        BodyWriter body;
        body.Add(protocol::StatusRecord{kStatusSuccess});
        std::vector<uint8_t> bytes = random_.Bytes(length <= protocol::kMaxInlineData ? length : 0);
        if (pendingCode_ == IOCTL_SET_BANK_EVENTS && bytes.size() == sizeof(BANK_EVENTS_RECORD)) {
            // Handle values the client does or does not know, so the host resolves some.
            BANK_EVENTS_RECORD record{random_.Chance(70) ? 0x100u + random_.Below(4) : random_.Next(),
                                      random_.Chance(20) ? 0 : 0x100u + random_.Below(4)};
            std::memcpy(bytes.data(), &record, sizeof(record));
        }
        body.Bytes(bytes);
        reply(MessageType::ProbeReadReply, body.Take());
        return true;
    }
    case MessageType::ProbeWrite:
        reply(MessageType::ProbeWriteReply,
              Body(protocol::StatusRecord{wrong ? kStatusAccessViolation : kStatusSuccess}));
        return true;
    case MessageType::WriteUser: return true;
    case MessageType::MapPages: {
        // An address the client says it mapped at; the host keeps only what it is told.
        uint64_t address = random_.Chance(80) ? 0x7f0000000000ull + (random_.Below(1 << 20) << 12) : random_.Next();
        reply(MessageType::MapPagesReply, Body(protocol::MappedRecord{wrong ? -1 : kStatusSuccess, 0, address}));
        return true;
    }
    case MessageType::UnmapPages:
        reply(MessageType::UnmapPagesReply, Body(protocol::StatusRecord{wrong ? -1 : kStatusSuccess}));
        return true;
    case MessageType::ResolveHandle: {
        // Any descriptor as the event: a pipe, a memfd, a blocking eventfd at its limit...
        int descriptor = random_.Chance(90) ? descriptors_.Any(random_) : -1;
        protocol::ResolvedHandleRecord resolved{
            kStatusSuccess, random_.Chance(90) ? static_cast<uint32_t>(protocol::ObjectType::Event) : random_.Number(),
            random_.Chance(80) ? 0x001F0003u : random_.Number(), 0};
        reply(MessageType::ResolveHandleReply, Body(resolved), descriptor);
        return true;
    }
    default: return true;
    }
}

std::vector<uint8_t> FuzzConnection::Mutated(std::vector<uint8_t> body)
{
    switch (random_.Below(6)) {
    case 0:
        if (!body.empty()) {
            body.resize(random_.Below(static_cast<uint32_t>(body.size())));
        }
        break;
    case 1: {
        std::vector<uint8_t> extra = random_.Bytes(1 + random_.Below(32));
        body.insert(body.end(), extra.begin(), extra.end());
        break;
    }
    case 2:
        for (uint32_t flips = 1 + random_.Below(4); flips > 0 && !body.empty(); --flips) {
            body[random_.Below(static_cast<uint32_t>(body.size()))] ^= static_cast<uint8_t>(1u << random_.Below(8));
        }
        break;
    default: break;
    }
    return body;
}

bool FuzzConnection::SendGarbage()
{
    std::vector<uint8_t> frame;
    protocol::Header header{protocol::kMagic, protocol::kVersion, static_cast<uint16_t>(random_.Pick(kTypes)), 0,
                            nextSequence_++};
    auto withHeader = [&](size_t bodyBytes) {
        std::vector<uint8_t> bytes(sizeof(header));
        std::memcpy(bytes.data(), &header, sizeof(header));
        std::vector<uint8_t> body = random_.Bytes(bodyBytes);
        bytes.insert(bytes.end(), body.begin(), body.end());
        return bytes;
    };
    switch (random_.Below(6)) {
    case 0: frame = random_.Bytes(random_.Below(600)); break;
    case 1:
        frame = withHeader(0);
        frame.resize(random_.Below(sizeof(header)));
        break;
    case 2:
        header.magic = static_cast<uint32_t>(random_.Next());
        frame = withHeader(random_.Below(64));
        break;
    case 3:
        header.version = static_cast<uint16_t>(2 + random_.Below(100));
        frame = withHeader(random_.Below(64));
        break;
    case 4: {
        // A length that does not add up.
        size_t carried = random_.Below(200);
        header.length = static_cast<uint32_t>(carried) + 1 + random_.Below(protocol::kMaxMessage);
        frame = withHeader(carried);
        break;
    }
    default: {
        // Longer than any message the host takes.
        size_t body = protocol::kMaxMessage + 1 + random_.Below(60000);
        header.length = static_cast<uint32_t>(body);
        frame = withHeader(body);
        break;
    }
    }
    return SendRaw(frame);
}

bool FuzzConnection::SendAnyType()
{
    // A frame that is well formed below the body, of any type, with any body and descriptor.
    int descriptor = random_.Chance(20) ? descriptors_.Any(random_) : -1;
    uint16_t type = random_.Pick(kTypes);
    if (type == static_cast<uint16_t>(MessageType::DeviceIoControl) || type >= 128) {
        // Those get their records from the steps that keep the shared device and registry apart.
        type = static_cast<uint16_t>(MessageType::Subscribe);
    }
    Send(static_cast<MessageType>(type), random_.Bytes(random_.Below(300)), descriptor);
    return true;
}

uint32_t FuzzConnection::AnyDeviceHandle(bool &shared)
{
    shared = false;
    if (!handles_.empty() && random_.Chance(80)) {
        const DeviceHandle &handle = random_.Pick(handles_);
        shared = handle.shared;
        return handle.id;
    }
    if (!closedHandles_.empty() && random_.Chance(60)) {
        return random_.Pick(closedHandles_);
    }
    // A made-up number may be a live handle after all (ids are small); it keeps its device's rules.
    uint32_t id = random_.Number();
    auto live =
        std::find_if(handles_.begin(), handles_.end(), [id](const DeviceHandle &open) { return open.id == id; });
    shared = live != handles_.end() && live->shared;
    return id;
}

uint32_t FuzzConnection::AnyKey(bool destructive)
{
    uint32_t choice = random_.Below(10);
    if (choice < 5 && !ownKeys_.empty()) {
        return random_.Pick(ownKeys_);
    }
    if (choice < 7 && !roamingKeys_.empty() && !destructive) {
        return random_.Pick(roamingKeys_);
    }
    if (choice < 8 && !closedKeys_.empty()) {
        return random_.Pick(closedKeys_);
    }
    if (choice < 9 && !destructive) {
        static const std::vector<uint32_t> roots = {protocol::kClassesRoot, protocol::kCurrentUser,
                                                    protocol::kLocalMachine};
        return random_.Pick(roots);
    }
    return 1000 + random_.Below(1000);
}

uint32_t FuzzConnection::AnyObject()
{
    return !objects_.empty() && random_.Chance(80) ? random_.Pick(objects_) : random_.Number();
}

bool FuzzConnection::SendSystemRequest()
{
    const std::u16string name = random_.Name(random_.Chance(70) ? kOwnKey : u"Software");
    const std::u16string objectName = random_.Name(kObjectPrefix);
    uint32_t thread = kThreadBase + random_.Below(4);
    uint32_t sequence = 0;
    bool mutate = random_.Chance(30);
    auto send = [&](MessageType type, std::vector<uint8_t> body, Expect expect = Expect::Nothing, int descriptor = -1) {
        sequence = Send(type, mutate ? Mutated(std::move(body)) : std::move(body), descriptor);
        expected_[sequence] = mutate ? Expect::Nothing : expect;
    };
    switch (random_.Below(17)) {
    case 0:
    case 1: {
        // Under the fuzzer's own key with any rights; elsewhere for reading only.
        bool own = random_.Chance(70);
        std::u16string path =
            own ? kOwnKey + u"\\" + std::u16string(1, static_cast<char16_t>(u'a' + random_.Below(6))) : name;
        uint32_t base = own ? protocol::kCurrentUser : AnyKey(false);
        uint32_t access =
            own ? random_.Number()
                : random_.Number() & (protocol::kKeyQueryValue | protocol::kKeyEnumerateSubKeys | protocol::kKeyNotify);
        send(random_.Chance(50) ? MessageType::CreateKey : MessageType::OpenKey,
             BodyWriter().Add(protocol::KeyOpenRequest{base, access}).String(path).Take(),
             own ? Expect::OwnKey : Expect::RoamingKey);
        break;
    }
    case 2:
        if (!ownKeys_.empty() && random_.Chance(70)) {
            uint32_t key = ownKeys_.back();
            ownKeys_.pop_back();
            closedKeys_.push_back(key);
            send(MessageType::CloseKey, Body(protocol::KeyRequest{key}));
        } else {
            send(MessageType::CloseKey, Body(protocol::KeyRequest{AnyKey(false)}));
        }
        break;
    case 3:
        send(MessageType::QueryValue, BodyWriter().Add(protocol::KeyRequest{AnyKey(false)}).String(name).Take());
        break;
    case 4: {
        // Inline data, or a descriptor that may or may not be a memfd of the size announced.
        uint32_t key = AnyKey(true);
        bool inDescriptor = random_.Chance(30);
        uint32_t size =
            inDescriptor ? (random_.Chance(50) ? Descriptors::kValueBytes : random_.Number()) : random_.Below(2000);
        BodyWriter body;
        body.Add(protocol::SetValueRequest{key, random_.Number(), size, inDescriptor ? 1u : 0u}).String(name);
        if (!inDescriptor) {
            body.Bytes(random_.Bytes(random_.Chance(90) ? size : random_.Below(2000)));
        }
        mutate = false;
        send(MessageType::SetValue, body.Take(), Expect::Nothing,
             inDescriptor ? (random_.Chance(60) ? descriptors_.SealedValue() : descriptors_.Any(random_)) : -1);
        break;
    }
    case 5:
        mutate = false;
        send(MessageType::DeleteValue, BodyWriter().Add(protocol::KeyRequest{AnyKey(true)}).String(name).Take());
        break;
    case 6: {
        // Only the fuzzer's own keys are deleted; a path below one of them or the key itself.
        mutate = false;
        uint32_t key = AnyKey(true);
        std::u16string path =
            random_.Chance(50) ? u"" : std::u16string(1, static_cast<char16_t>(u'a' + random_.Below(6)));
        send(random_.Chance(50) ? MessageType::DeleteKey : MessageType::DeleteTree,
             BodyWriter().Add(protocol::KeyRequest{key}).String(path).Take());
        break;
    }
    case 7:
        send(random_.Chance(50) ? MessageType::EnumerateKey : MessageType::EnumerateValue,
             Body(protocol::KeyIndexRequest{AnyKey(false), random_.Chance(70) ? random_.Below(4) : random_.Number()}));
        break;
    case 8:
        send(MessageType::NotifyChange,
             Body(protocol::NotifyRequest{AnyKey(false), random_.Below(2),
                                          random_.Chance(70) ? random_.Below(32) : random_.Number(),
                                          random_.Chance(80) ? thread : 0}),
             Expect::Nothing, random_.Chance(90) ? descriptors_.Any(random_) : -1);
        break;
    case 9:
        send(MessageType::CreateEvent,
             BodyWriter()
                 .Add(protocol::CreateEventRequest{random_.Below(2), random_.Below(2)})
                 .String(objectName)
                 .Take(),
             Expect::Object);
        break;
    case 10:
        send(MessageType::CreateMutex,
             BodyWriter()
                 .Add(protocol::CreateMutexRequest{random_.Below(2), random_.Chance(80) ? thread : 0})
                 .String(objectName)
                 .Take(),
             Expect::Object);
        break;
    case 11:
        send(random_.Chance(50) ? MessageType::OpenEvent : MessageType::OpenMutex,
             BodyWriter().String(objectName).Take(), Expect::Object);
        break;
    case 12: send(MessageType::CloseObject, Body(protocol::ObjectRequest{AnyObject()})); break;
    case 13: {
        // Waits that time out soon, or never: the answer comes later, from whoever releases.
        uint32_t timeout = random_.Chance(10) ? protocol::kWaitForever : random_.Below(30);
        send(MessageType::AcquireMutex,
             Body(protocol::MutexRequest{AnyObject(), random_.Chance(90) ? thread : random_.Number(), timeout}));
        break;
    }
    case 14: send(MessageType::ReleaseMutex, Body(protocol::MutexRequest{AnyObject(), thread, 0})); break;
    case 15:
        // No answer comes to this one; the ping after it shows the host still reads.
        send(MessageType::ThreadEnded, Body(protocol::ThreadRecord{random_.Chance(80) ? thread : random_.Number()}));
        return true;
    default:
        send(MessageType::EnumerateInterfaces, Body(protocol::InterfaceClass{devhost::test::kAudioInterface}));
        break;
    }
    // Answers to acquires that wait come later; the ping does not wait for them.
    return true;
}

std::vector<uint8_t> FuzzConnection::IoControlBody(uint32_t handle, bool shared, uint32_t &code, UniqueFd &bulk)
{
    // The caller-context codes most, whose callbacks the host must survive.
    static const std::vector<uint32_t> callbackCodes = {IOCTL_MAP_PLAYBACK_BUFFERS, IOCTL_MAP_RECORD_BUFFERS,
                                                        IOCTL_UNMAP_BUFFERS, IOCTL_SET_BANK_EVENTS};
    do {
        uint32_t choice = random_.Below(100);
        code = choice < 40   ? random_.Pick(callbackCodes)
               : choice < 85 ? random_.Pick(kCodes)
                             : CTL_CODE(random_.Chance(80) ? FILE_DEVICE_UNKNOWN : random_.Below(0x10000),
                                        random_.Below(0x1000), random_.Below(4), random_.Below(4));
    } while (shared && ChangesTheSharedStream(code));
    uint32_t method = METHOD_FROM_CTL_CODE(code);
    uint32_t inputLength = random_.Length(random_.Chance(50) ? sizeof(MESSAGE_RECORD) : 16);
    uint32_t outputLength = random_.Length(random_.Chance(50) ? sizeof(BUFFER_ADDRESS_TABLE) : 32);
    if (method == METHOD_NEITHER) {
        if (code == IOCTL_SET_BANK_EVENTS && random_.Chance(70)) {
            inputLength = sizeof(BANK_EVENTS_RECORD);
        }
        if ((code == IOCTL_MAP_PLAYBACK_BUFFERS || code == IOCTL_MAP_RECORD_BUFFERS) && random_.Chance(70)) {
            outputLength = sizeof(BUFFER_ADDRESS_TABLE);
        }
        uint64_t input = random_.Chance(80) ? 0x7ffd00000000ull + random_.Below(1 << 24) : random_.Next();
        uint64_t output = random_.Chance(80) ? 0x7ffd00000000ull + random_.Below(1 << 24) : random_.Next();
        return Body(protocol::IoControlRequest{handle, code, inputLength, outputLength, input, output});
    }
    // Now and then buffers too long for the message, which travel in a memfd beside it.
    auto longer = [&](uint32_t length) {
        return random_.Chance(5) ? protocol::kMaxInlineData + 1 + random_.Below(2 * protocol::kMaxInlineData)
                                 : std::min(length, protocol::kMaxInlineData);
    };
    inputLength = longer(inputLength);
    outputLength = longer(outputLength);
    BodyWriter body;
    body.Add(protocol::IoControlRequest{handle, code, inputLength, outputLength, 0, 0});
    uint32_t carried = inputLength + (method == METHOD_BUFFERED ? 0 : outputLength);
    if (random_.Chance(10)) {
        carried = random_.Below(carried + 64); // lengths that do not add up
    }
    if (protocol::BuffersInline(inputLength, outputLength)) {
        body.Bytes(random_.Bytes(std::min<uint32_t>(carried, protocol::kMaxMessage - 64)));
    } else if (random_.Chance(80)) {
        std::string error;
        bulk = SealedMemory({random_.Bytes(carried)}, error);
    } else if (random_.Chance(50)) {
        bulk = UniqueFd(::dup(descriptors_.Any(random_)));
    }
    return body.Take();
}

bool FuzzConnection::UseDeviceHandle()
{
    switch (random_.Below(5)) {
    case 0: {
        bool shared = random_.Chance(40);
        std::u16string path = shared ? targets_.shared : targets_.own;
        if (random_.Chance(20)) {
            path = random_.Name(u"\\\\?\\PCI#VEN_1E5A");
        }
        uint32_t sequence = Send(MessageType::CreateHandle,
                                 BodyWriter()
                                     .Add(protocol::CreateHandleRequest{random_.Chance(70) ? 3 : random_.Below(8)})
                                     .String(path)
                                     .Take());
        expected_[sequence] = shared ? Expect::DeviceHandleShared : Expect::DeviceHandleOwn;
        return true;
    }
    case 1: {
        // A close, and afterwards requests on the handle that is gone.
        bool shared = false;
        uint32_t handle = AnyDeviceHandle(shared);
        std::erase_if(handles_, [&](const DeviceHandle &open) { return open.id == handle; });
        closedHandles_.push_back(handle);
        Send(MessageType::CloseHandle, Body(protocol::HandleRequest{handle}));
        return true;
    }
    default: {
        bool shared = false;
        uint32_t handle = AnyDeviceHandle(shared);
        uint32_t code = 0;
        UniqueFd bulk;
        std::vector<uint8_t> body = IoControlBody(handle, shared, code, bulk);
        pendingCode_ = code;
        uint32_t sequence = Send(MessageType::DeviceIoControl, std::move(body), bulk.Get());
        // The request's callbacks are answered while it is pending; the completion is its answer.
        return AwaitAnswer(sequence) == Reply::Answered;
    }
    }
}

bool FuzzConnection::HoldAndDrop()
{
    // A request the driver holds (a wait for messages), then the process goes away: the host
    // must clean the handle up, which ends the request, and serve the others meanwhile.
    bool shared = false;
    if (handles_.empty() || random_.Chance(70)) {
        return SendGarbage();
    }
    uint32_t handle = AnyDeviceHandle(shared);
    Send(MessageType::DeviceIoControl,
         BodyWriter()
             .Add(protocol::IoControlRequest{handle, IOCTL_WAIT_MESSAGES, 0, sizeof(MESSAGE_BATCH_RECORD), 0, 0})
             .Bytes(std::vector<uint8_t>(sizeof(MESSAGE_BATCH_RECORD)))
             .Take());
    tally_.droppedByFuzzer++;
    channel_.Shutdown();
    return false;
}

} // namespace devhost::fuzz
