#include <devhost/SystemClient.h>

#include <devhost/Channel.h>
#include <devhost/ValueData.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <optional>
#include <thread>
#include <type_traits>

namespace devhost {

using protocol::MessageType;
using Status = SystemClient::Status;

namespace {

thread_local std::string lastFailure;

uint32_t ThisThread()
{
    return static_cast<uint32_t>(::gettid());
}

bool IsPredefined(uint64_t handle)
{
    return handle == protocol::kClassesRoot || handle == protocol::kCurrentUser || handle == protocol::kLocalMachine;
}

uint64_t ClientHandle(uint32_t generation, uint32_t hostHandle)
{
    return static_cast<uint64_t>(generation) << 32 | hostHandle;
}

// Paths and names the protocol can carry; longer ones are no registry or object names anyway.
bool Fits(std::u16string_view text)
{
    return text.size() <= protocol::kMaxNameUnits;
}

Status Malformed(const char *what)
{
    lastFailure = std::string("the device host sent a malformed ") + what;
    return Status::InvalidParameter;
}

} // namespace

// One connection to the host. Any thread may call; whichever thread is waiting reads the
// socket for all of them and hands each reply to the thread whose sequence number it bears.
class SystemClient::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Channel channel, uint32_t generation) : channel_(std::move(channel)), generation_(generation) {}
    ~Connection()
    {
        if (hangUpWatch_.joinable()) {
            eventfd_write(stopWatch_.Get(), 1);
            hangUpWatch_.join();
        }
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    uint32_t Generation() const { return generation_; }

    // False once the connection broke, or the host has hung up on it.
    bool Alive()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (broken_) {
                return false;
            }
        }
        pollfd hangup{channel_.Fd(), POLLRDHUP, 0};
        if (::poll(&hangup, 1, 0) == 1 && (hangup.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            std::lock_guard<std::mutex> hold(lock_);
            broken_ = true;
            return false;
        }
        return true;
    }

    struct Answer {
        Status status; // Ok: `message` is the reply asked for
        Message message;
    };

    Answer Call(MessageType type, std::span<const uint8_t> body, MessageType reply, int descriptor = -1)
    {
        uint32_t sequence;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (broken_) {
                return Unreachable(refusal_.empty() ? "the connection to the device host has broken" : refusal_);
            }
            sequence = nextSequence_++;
            if (nextSequence_ == 0) {
                nextSequence_ = 1; // 0 is for messages that get no reply
            }
            waiting_.emplace(sequence, std::nullopt);
        }
        if (!channel_.Send(type, sequence, body, descriptor)) {
            std::string reason = std::string("cannot send to the device host: ") + std::strerror(errno);
            std::lock_guard<std::mutex> hold(lock_);
            waiting_.erase(sequence);
            // A host that refused the connection may have closed it before the request went out.
            if (!reading_ && refusal_.empty()) {
                Received refused = channel_.Receive(std::chrono::milliseconds(0));
                if (std::optional<Refusal> refusal = refused.message ? RefusalIn(*refused.message) : std::nullopt) {
                    refusal_ = refusal->text;
                }
            }
            MarkBroken();
            return Unreachable(refusal_.empty() ? reason : refusal_);
        }
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            auto mine = waiting_.find(sequence);
            if (mine->second) {
                Message message = std::move(*mine->second);
                waiting_.erase(mine);
                return Checked(std::move(message), reply);
            }
            if (broken_) {
                waiting_.erase(mine);
                return Unreachable(refusal_.empty() ? "the device host closed the connection" : refusal_);
            }
            if (reading_) {
                arrived_.wait(hold);
                continue;
            }
            reading_ = true;
            hold.unlock();
            Received received = channel_.Receive();
            hold.lock();
            reading_ = false;
            if (std::optional<Refusal> refusal = received.message ? RefusalIn(*received.message) : std::nullopt) {
                refusal_ = refusal->text;
                broken_ = true;
            } else if (received.message) {
                auto slot = waiting_.find(received.message->sequence);
                if (slot != waiting_.end() && !slot->second) {
                    slot->second = std::move(*received.message);
                }
            } else if (received.error != ReceiveError::Malformed && received.error != ReceiveError::BadVersion) {
                broken_ = true;
            }
            arrived_.notify_all();
        }
    }

    // A message that gets no reply.
    void Post(MessageType type, std::span<const uint8_t> body) { channel_.Send(type, 0, body); }

    // Makes sure the host hears of the calling thread's end.
    void WatchThisThread();

    // Signals `eventFd` once the host hangs up, which ends every registration as the close of its
    // handle does: a host that was killed cannot signal them itself. An event registered again
    // under the same descriptor is kept once, for as long as a key it was registered on is open.
    void SignalOnHangUp(uint64_t key, int eventFd)
    {
        std::lock_guard<std::mutex> hold(registeredLock_);
        Registered &entry = registered_[eventFd];
        if (!entry.event) {
            entry.event.Reset(::fcntl(eventFd, F_DUPFD_CLOEXEC, 0));
            if (!entry.event) {
                registered_.erase(eventFd);
                return;
            }
        }
        entry.keys.insert(key);
        if (!hangUpWatch_.joinable()) {
            stopWatch_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
            hangUpWatch_ = std::thread([this] { WatchForHangUp(); });
        }
    }

    // The key's registrations end with its handle: their events are no longer kept for it.
    void ForgetRegistrationsOf(uint64_t key)
    {
        std::lock_guard<std::mutex> hold(registeredLock_);
        for (auto entry = registered_.begin(); entry != registered_.end();) {
            entry->second.keys.erase(key);
            entry = entry->second.keys.empty() ? registered_.erase(entry) : std::next(entry);
        }
    }

private:
    void WatchForHangUp()
    {
        pollfd watched[2] = {{channel_.Fd(), POLLRDHUP, 0}, {stopWatch_.Get(), POLLIN, 0}};
        while (::poll(watched, 2, -1) < 0 && errno == EINTR) {}
        if ((watched[1].revents & POLLIN) != 0 || (watched[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
            return;
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            MarkBroken();
        }
        std::lock_guard<std::mutex> hold(registeredLock_);
        for (const auto &[descriptor, entry] : registered_) {
            eventfd_write(entry.event.Get(), 1);
        }
    }

    Answer Unreachable(std::string reason)
    {
        lastFailure = std::move(reason);
        return {Status::HostUnreachable, {}};
    }

    static Answer Checked(Message message, MessageType reply)
    {
        if (message.type == MessageType::Error) {
            BodyReader reader(message.body);
            reader.Read<protocol::ErrorReply>();
            std::span<const uint8_t> text = reader.Rest();
            lastFailure = "the device host refused the request: " + std::string(text.begin(), text.end());
            return {Status::InvalidParameter, {}};
        }
        if (message.type != reply) {
            lastFailure =
                "the device host answered with message type " + std::to_string(static_cast<unsigned>(message.type));
            return {Status::InvalidParameter, {}};
        }
        return {Status::Ok, std::move(message)};
    }

    // Under lock_.
    void MarkBroken()
    {
        broken_ = true;
        arrived_.notify_all();
    }

    Channel channel_;
    uint32_t generation_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::map<uint32_t, std::optional<Message>> waiting_; // by sequence; filled by the reading thread
    uint32_t nextSequence_ = 1;
    bool reading_ = false;
    bool broken_ = false;
    std::mutex registeredLock_;
    struct Registered {
        UniqueFd event;          // a duplicate of the caller's event
        std::set<uint64_t> keys; // the keys it is registered on
    };
    std::map<int, Registered> registered_; // by the caller's descriptor
    UniqueFd stopWatch_;
    std::thread hangUpWatch_;
    std::string refusal_; // what the host said when it refused the connection
};

namespace {

// Tells each connection this thread used for ownership that the thread has ended, from the
// thread's own exit. A connection gone by then has taken the ownership with it.
// Set once the thread's notice has run: a thread-local object destroyed after it (or, on the main
// thread, a static one destroyed in exit()) may still wait for a mutex, and the notice is then
// the process's end.
thread_local bool threadEnding = false;

class ThreadExitNotice {
public:
    ~ThreadExitNotice()
    {
        threadEnding = true;
        // The main thread's thread-local objects end in exit(), before the static objects of
        // the program and of its modules, which may still release what this thread owns (a
        // single-instance lock in a static): the process's end, its connection closing, tells
        // the host instead, after them.
        if (ThisThread() == static_cast<uint32_t>(::getpid())) {
            return;
        }
        protocol::ThreadRecord record{ThisThread()};
        for (const std::weak_ptr<SystemClient::Connection> &watched : connections_) {
            if (std::shared_ptr<SystemClient::Connection> connection = watched.lock()) {
                connection->Post(MessageType::ThreadEnded, BodyWriter().Add(record).Take());
            }
        }
    }

    void Add(const std::shared_ptr<SystemClient::Connection> &connection)
    {
        std::erase_if(connections_, [](const auto &watched) { return watched.expired(); });
        bool known = std::any_of(connections_.begin(), connections_.end(),
                                 [&](const auto &watched) { return watched.lock() == connection; });
        if (!known) {
            connections_.push_back(connection);
        }
    }

private:
    std::vector<std::weak_ptr<SystemClient::Connection>> connections_;
};

thread_local ThreadExitNotice threadExitNotice;

} // namespace

void SystemClient::Connection::WatchThisThread()
{
    if (threadEnding) {
        return;
    }
    threadExitNotice.Add(shared_from_this());
}

SystemClient &SystemClient::ForProcess()
{
    // Never destroyed: the process's handles live until it ends, as the system's do, and the
    // exit of a thread that outlives static destruction may still have to be told.
    static SystemClient *const instance = [] {
        auto *client = new SystemClient(HostPaths(MachineRoot()));
        client->followsMachineRoot_ = true;
        return client;
    }();
    return *instance;
}

SystemClient::SystemClient(HostPaths paths) : paths_(std::move(paths))
{
}

SystemClient::~SystemClient() = default;

std::string SystemClient::LastFailure()
{
    return lastFailure;
}

std::shared_ptr<SystemClient::Connection> SystemClient::Current()
{
    std::lock_guard<std::mutex> hold(connectLock_);
    if (connection_ != nullptr && connection_->Alive()) {
        return connection_;
    }
    if (followsMachineRoot_) {
        paths_ = HostPaths(MachineRoot());
    }
    if (paths_.root.empty()) {
        lastFailure = kNoMachineRoot;
        return nullptr;
    }
    std::string error;
    std::optional<Channel> channel = Channel::Connect(paths_.clientSocket.string(), error);
    if (!channel) {
        lastFailure = error + "; the registry and named objects are kept by the device host: is it running on " +
                      paths_.root.string() + "? (vexlo-devhost start)";
        return nullptr;
    }
    connection_ = std::make_shared<Connection>(std::move(*channel), ++generations_);
    return connection_;
}

std::shared_ptr<SystemClient::Connection> SystemClient::ConnectionOf(uint64_t handle, uint32_t &hostHandle,
                                                                     Status &status)
{
    if (IsPredefined(handle)) {
        hostHandle = static_cast<uint32_t>(handle);
        std::shared_ptr<Connection> connection = Current();
        status = connection != nullptr ? Status::Ok : Status::HostUnreachable;
        return connection;
    }
    auto generation = static_cast<uint32_t>(handle >> 32);
    hostHandle = static_cast<uint32_t>(handle);
    std::lock_guard<std::mutex> hold(connectLock_);
    if (generation == 0 || generation > generations_ || hostHandle == 0) {
        status = Status::InvalidHandle;
        return nullptr;
    }
    if (connection_ == nullptr || connection_->Generation() != generation || !connection_->Alive()) {
        lastFailure = "the handle was made on a connection to the device host that has since ended";
        status = Status::HandleRevoked;
        return nullptr;
    }
    status = Status::Ok;
    return connection_;
}

struct SystemClient::Exchange {
    Status status; // Ok: `message` is the reply asked for
    Message message;
    std::shared_ptr<Connection> connection;
};

SystemClient::Exchange SystemClient::Send(std::shared_ptr<Connection> connection, MessageType type,
                                          std::span<const uint8_t> body, MessageType reply, int descriptor)
{
    Connection::Answer answer = connection->Call(type, body, reply, descriptor);
    return {answer.status, std::move(answer.message), std::move(connection)};
}

SystemClient::Exchange SystemClient::Request(uint64_t handle, MessageType type, const BodyOf &body, MessageType reply,
                                             int descriptor)
{
    uint32_t hostHandle;
    Status status;
    std::shared_ptr<Connection> connection = ConnectionOf(handle, hostHandle, status);
    if (connection == nullptr) {
        return {status, {}, nullptr};
    }
    return Send(std::move(connection), type, body(hostHandle), reply, descriptor);
}

Status SystemClient::StatusRequest(uint64_t handle, MessageType type, const BodyOf &body, int descriptor)
{
    Exchange exchange = Request(handle, type, body, MessageType::SystemReply, descriptor);
    if (exchange.status != Status::Ok) {
        return exchange.status;
    }
    auto reply = BodyReader(exchange.message.body).Read<protocol::SystemStatusRecord>();
    return reply ? static_cast<Status>(reply->status) : Malformed("status reply");
}

SystemClient::KeyOpened SystemClient::Open(MessageType type, uint64_t base, std::u16string_view path, uint32_t access)
{
    if (!Fits(path)) {
        return {Status::InvalidParameter};
    }
    Exchange exchange = Request(
        base, type,
        [&](uint32_t hostBase) {
            return BodyWriter().Add(protocol::KeyOpenRequest{hostBase, access}).String(path).Take();
        },
        MessageType::KeyOpened);
    if (exchange.status != Status::Ok) {
        return {exchange.status};
    }
    auto opened = BodyReader(exchange.message.body).Read<protocol::KeyOpenedRecord>();
    if (!opened) {
        return {Malformed("key reply")};
    }
    auto result = static_cast<Status>(opened->status);
    if (result != Status::Ok) {
        return {result};
    }
    return {Status::Ok, ClientHandle(exchange.connection->Generation(), opened->key), opened->createdNew != 0};
}

SystemClient::KeyOpened SystemClient::OpenKey(uint64_t base, std::u16string_view path, uint32_t access)
{
    return Open(MessageType::OpenKey, base, path, access);
}

SystemClient::KeyOpened SystemClient::CreateKey(uint64_t base, std::u16string_view path, uint32_t access)
{
    return Open(MessageType::CreateKey, base, path, access);
}

Status SystemClient::CloseKey(uint64_t key)
{
    Status status = StatusRequest(key, MessageType::CloseKey, [](uint32_t hostKey) {
        return BodyWriter().Add(protocol::KeyRequest{hostKey}).Take();
    });
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> hold(connectLock_);
        connection = connection_;
    }
    if (connection != nullptr) {
        connection->ForgetRegistrationsOf(key);
    }
    return status;
}

Status SystemClient::KeyCall(MessageType type, uint64_t key, std::u16string_view text)
{
    if (!Fits(text)) {
        return Status::InvalidParameter;
    }
    return StatusRequest(key, type, [&](uint32_t hostKey) {
        return BodyWriter().Add(protocol::KeyRequest{hostKey}).String(text).Take();
    });
}

Status SystemClient::DeleteValue(uint64_t key, std::u16string_view name)
{
    return KeyCall(MessageType::DeleteValue, key, name);
}

Status SystemClient::DeleteKey(uint64_t key, std::u16string_view path)
{
    return KeyCall(MessageType::DeleteKey, key, path);
}

Status SystemClient::DeleteTree(uint64_t key, std::u16string_view path)
{
    return KeyCall(MessageType::DeleteTree, key, path);
}

namespace {

// The value a ValueReply carries, its name first for an enumeration.
template <typename Read>
Read ReadValue(const Message &message)
{
    BodyReader reader(message.body);
    auto record = reader.Read<protocol::ValueRecord>();
    if (!record) {
        return {Malformed("value reply")};
    }
    auto status = static_cast<Status>(record->status);
    if (status != Status::Ok) {
        return {status};
    }
    Read read{Status::Ok};
    if constexpr (std::is_same_v<Read, SystemClient::NamedValue>) {
        std::optional<std::u16string> name = reader.String();
        if (!name) {
            return {Malformed("value reply")};
        }
        read.name = std::move(*name);
    }
    std::optional<std::vector<uint8_t>> data =
        TakeValueData(reader, record->size, record->inDescriptor != 0, message.descriptor);
    if (!data || !reader.Done()) {
        return {Malformed("value reply")};
    }
    read.type = record->type;
    read.data = std::move(*data);
    return read;
}

} // namespace

SystemClient::ValueRead SystemClient::QueryValue(uint64_t key, std::u16string_view name)
{
    if (!Fits(name)) {
        return {Status::InvalidParameter};
    }
    Exchange exchange = Request(
        key, MessageType::QueryValue,
        [&](uint32_t hostKey) { return BodyWriter().Add(protocol::KeyRequest{hostKey}).String(name).Take(); },
        MessageType::ValueReply);
    return exchange.status == Status::Ok ? ReadValue<ValueRead>(exchange.message) : ValueRead{exchange.status};
}

Status SystemClient::SetValue(uint64_t key, std::u16string_view name, uint32_t type, std::span<const uint8_t> data)
{
    std::string error;
    std::optional<OutgoingValueData> out = PrepareValueData(data, error);
    if (!Fits(name) || !out) {
        lastFailure = error;
        return Status::InvalidParameter;
    }
    return StatusRequest(
        key, MessageType::SetValue,
        [&](uint32_t hostKey) {
            BodyWriter body;
            body.Add(protocol::SetValueRequest{hostKey, type, out->size, out->inDescriptor ? 1u : 0u}).String(name);
            return body.Bytes(out->inlineBytes).Take();
        },
        out->memory.Get());
}

SystemClient::SubkeyName SystemClient::EnumerateKey(uint64_t key, uint32_t index)
{
    Exchange exchange = Request(
        key, MessageType::EnumerateKey,
        [&](uint32_t hostKey) {
            return BodyWriter().Add(protocol::KeyIndexRequest{hostKey, index}).Take();
        },
        MessageType::NameReply);
    if (exchange.status != Status::Ok) {
        return {exchange.status};
    }
    BodyReader reader(exchange.message.body);
    auto record = reader.Read<protocol::SystemStatusRecord>();
    std::optional<std::u16string> name = reader.String();
    if (!record || !name || !reader.Done()) {
        return {Malformed("subkey name reply")};
    }
    return {static_cast<Status>(record->status), std::move(*name)};
}

SystemClient::NamedValue SystemClient::EnumerateValue(uint64_t key, uint32_t index)
{
    Exchange exchange = Request(
        key, MessageType::EnumerateValue,
        [&](uint32_t hostKey) {
            return BodyWriter().Add(protocol::KeyIndexRequest{hostKey, index}).Take();
        },
        MessageType::ValueReply);
    return exchange.status == Status::Ok ? ReadValue<NamedValue>(exchange.message) : NamedValue{exchange.status};
}

Status SystemClient::NotifyChange(uint64_t key, bool watchSubtree, uint32_t filter, int eventFd)
{
    if (eventFd < 0) {
        return Status::InvalidParameter;
    }
    uint32_t thread = ThisThread();
    Exchange exchange = Request(
        key, MessageType::NotifyChange,
        [&](uint32_t hostKey) {
            return BodyWriter().Add(protocol::NotifyRequest{hostKey, watchSubtree ? 1u : 0u, filter, thread}).Take();
        },
        MessageType::SystemReply, eventFd);
    if (exchange.status != Status::Ok) {
        return exchange.status;
    }
    auto reply = BodyReader(exchange.message.body).Read<protocol::SystemStatusRecord>();
    if (!reply) {
        return Malformed("status reply");
    }
    if (static_cast<Status>(reply->status) == Status::Ok) {
        exchange.connection->SignalOnHangUp(key, eventFd);
    }
    if (static_cast<Status>(reply->status) == Status::Ok && (filter & protocol::kNotifyThreadAgnostic) == 0) {
        exchange.connection->WatchThisThread();
    }
    return static_cast<Status>(reply->status);
}

SystemClient::ObjectOpened SystemClient::OpenObject(MessageType type, std::span<const uint8_t> body)
{
    std::shared_ptr<Connection> connection = Current();
    if (connection == nullptr) {
        return {Status::HostUnreachable};
    }
    Exchange exchange = Send(std::move(connection), type, body, MessageType::ObjectOpened);
    if (exchange.status != Status::Ok) {
        return {exchange.status};
    }
    auto record = BodyReader(exchange.message.body).Read<protocol::ObjectOpenedRecord>();
    if (!record) {
        return {Malformed("object reply")};
    }
    auto status = static_cast<Status>(record->status);
    if (status != Status::Ok) {
        return {status};
    }
    bool event = type == MessageType::CreateEvent || type == MessageType::OpenEvent;
    if (event && !exchange.message.descriptor) {
        return {Malformed("event reply without its eventfd")};
    }
    ObjectOpened opened{Status::Ok, ClientHandle(exchange.connection->Generation(), record->handle),
                        record->alreadyExisted != 0, record->manualReset != 0, std::move(exchange.message.descriptor)};
    if (type == MessageType::CreateMutex && !opened.alreadyExisted) {
        exchange.connection->WatchThisThread();
    }
    return opened;
}

SystemClient::ObjectOpened SystemClient::CreateEvent(std::u16string_view name, bool manualReset, bool initialState)
{
    if (!Fits(name)) {
        return {Status::InvalidParameter};
    }
    protocol::CreateEventRequest request{manualReset ? 1u : 0u, initialState ? 1u : 0u};
    return OpenObject(MessageType::CreateEvent, BodyWriter().Add(request).String(name).Take());
}

SystemClient::ObjectOpened SystemClient::OpenEvent(std::u16string_view name)
{
    if (!Fits(name)) {
        return {Status::InvalidParameter};
    }
    return OpenObject(MessageType::OpenEvent, BodyWriter().String(name).Take());
}

SystemClient::ObjectOpened SystemClient::CreateMutex(std::u16string_view name, bool initialOwner)
{
    if (!Fits(name)) {
        return {Status::InvalidParameter};
    }
    protocol::CreateMutexRequest request{initialOwner ? 1u : 0u, ThisThread()};
    return OpenObject(MessageType::CreateMutex, BodyWriter().Add(request).String(name).Take());
}

SystemClient::ObjectOpened SystemClient::OpenMutex(std::u16string_view name)
{
    if (!Fits(name)) {
        return {Status::InvalidParameter};
    }
    return OpenObject(MessageType::OpenMutex, BodyWriter().String(name).Take());
}

Status SystemClient::CloseObject(uint64_t handle)
{
    return StatusRequest(handle, MessageType::CloseObject, [](uint32_t hostHandle) {
        return BodyWriter().Add(protocol::ObjectRequest{hostHandle}).Take();
    });
}

Status SystemClient::ReleaseMutex(uint64_t handle)
{
    uint32_t thread = ThisThread();
    return StatusRequest(handle, MessageType::ReleaseMutex, [&](uint32_t hostHandle) {
        return BodyWriter().Add(protocol::MutexRequest{hostHandle, thread, 0}).Take();
    });
}

SystemClient::Acquired SystemClient::AcquireMutex(uint64_t handle, uint32_t timeoutMs)
{
    uint32_t thread = ThisThread();
    Exchange exchange = Request(
        handle, MessageType::AcquireMutex,
        [&](uint32_t hostHandle) {
            return BodyWriter().Add(protocol::MutexRequest{hostHandle, thread, timeoutMs}).Take();
        },
        MessageType::MutexAcquired);
    if (exchange.status != Status::Ok) {
        return {exchange.status};
    }
    auto record = BodyReader(exchange.message.body).Read<protocol::MutexAcquiredRecord>();
    if (!record) {
        return {Malformed("acquire reply")};
    }
    Acquired acquired{static_cast<Status>(record->status), static_cast<protocol::WaitOutcome>(record->outcome)};
    if (acquired.status == Status::Ok && acquired.outcome != protocol::WaitOutcome::TimedOut) {
        exchange.connection->WatchThisThread();
    }
    return acquired;
}

} // namespace devhost
