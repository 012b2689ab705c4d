#include "Session.h"

#include "InterfacePath.h"

#include <devhost/SealedMemory.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace devhost {

using protocol::ErrorReason;
using protocol::MessageType;

Session::Session(UniqueFd socket, pid_t processId, DeviceTable &devices, SystemServices &system,
                 std::function<void()> finished)
    : channel_(std::move(socket)), caller_(channel_, processId), system_(system, channel_), devices_(devices),
      onFinished_(std::move(finished)), requestDone_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

Session::~Session()
{
    Disconnect();
    if (thread_.joinable()) {
        thread_.join();
    }
    {
        std::lock_guard<std::mutex> hold(handlesLock_);
        stopping_ = true;
    }
    pendingChanged_.notify_all();
    uint64_t one = 1;
    (void)!::write(requestDone_.Get(), &one, sizeof(one));
    if (watcher_.joinable()) {
        watcher_.join();
    }
}

std::string Session::Start()
{
    std::string failure;
    if (!requestDone_) {
        failure = "no descriptor left for its event";
    } else {
        try {
            watcher_ = std::thread([this] { WatchForHangup(); });
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error &refused) {
            failure = std::string("no thread to serve it (") + refused.what() + ")";
        }
    }
    if (!failure.empty()) {
        channel_.TrySend(
            MessageType::Error, 0,
            ErrorBody(ErrorReason::ConnectionLimit, "the device host cannot serve another connection now: " + failure +
                                                        "; close clients that are no longer "
                                                        "needed, then try again"));
        Disconnect();
    }
    return failure;
}

void Session::WatchForHangup()
{
    std::unique_lock<std::mutex> hold(handlesLock_);
    for (;;) {
        pendingChanged_.wait(hold, [this] { return stopping_ || requestPending_; });
        if (stopping_) {
            return;
        }
        hold.unlock();
        pollfd watched[2] = {{channel_.Fd(), POLLRDHUP, 0}, {requestDone_.Get(), POLLIN, 0}};
        int ready = ::poll(watched, 2, -1);
        uint64_t drained;
        (void)!::read(requestDone_.Get(), &drained, sizeof(drained));
        hold.lock();
        bool hungUp = ready > 0 && (watched[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (!hungUp || !requestPending_ || stopping_) {
            continue;
        }
        // The process is gone with a request still pending: its handles are cleaned up now, as
        // the system does when a process ends, so that the request it left waiting ends too.
        for (auto &[id, handle] : handles_) {
            handle->Cleanup(caller_);
        }
        std::printf("client %d went away while a request was pending; its handles were cleaned up\n", caller_.Pid());
        std::fflush(stdout);
        pendingChanged_.wait(hold, [this] { return stopping_ || !requestPending_; });
    }
}

void Session::Run()
{
    std::printf("client %d connected\n", caller_.Pid());
    for (;;) {
        Received received = channel_.Receive();
        if (received.message) {
            Serve(*received.message);
            continue;
        }
        if (received.error == ReceiveError::Malformed || received.error == ReceiveError::BadVersion) {
            Refuse(0, received.error == ReceiveError::BadVersion ? ErrorReason::BadVersion : ErrorReason::Malformed,
                   received.detail);
            continue;
        }
        break;
    }
    // The process ended or closed its connection: its handles go as at process exit.
    caller_.MarkGone();
    system_.End();
    std::lock_guard<std::mutex> hold(handlesLock_);
    size_t open = handles_.size();
    for (auto &[id, handle] : handles_) {
        handle->Close(caller_);
    }
    handles_.clear();
    std::printf("client %d left; %zu handles it left open were cleaned up and closed\n", caller_.Pid(), open);
    std::fflush(stdout);
    finished_.store(true);
    onFinished_();
}

void Session::Refuse(uint32_t sequence, ErrorReason reason, const std::string &text)
{
    channel_.Send(MessageType::Error, sequence, ErrorBody(reason, text));
}

void Session::Reply(MessageType type, uint32_t sequence, std::span<const uint8_t> body)
{
    channel_.Send(type, sequence, body);
}

void Session::Serve(Message &message)
{
    switch (message.type) {
    case MessageType::EnumerateInterfaces: EnumerateInterfaces(message); return;
    case MessageType::Subscribe: ChangeSubscription(message, true); return;
    case MessageType::Unsubscribe: ChangeSubscription(message, false); return;
    case MessageType::CreateHandle: CreateHandle(message); return;
    case MessageType::CloseHandle: CloseHandle(message); return;
    case MessageType::DeviceIoControl: DeviceIoControl(message); return;
    case MessageType::Admin:
        Refuse(message.sequence, ErrorReason::UnknownType, "administration requests go to the admin socket");
        return;
    default:
        if (SystemConnection::Serves(message.type)) {
            system_.Serve(message);
            return;
        }
        Refuse(message.sequence, ErrorReason::UnknownType,
               "message type " + std::to_string(static_cast<unsigned>(message.type)) + " is no request");
        return;
    }
}

void Session::EnumerateInterfaces(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::InterfaceClass>();
    if (!request || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed, "an enumeration carries one 16-byte class GUID");
        return;
    }
    std::vector<std::u16string> paths = devices_.Interfaces(request->classGuid);
    BodyWriter body;
    body.Add(static_cast<uint32_t>(paths.size()));
    for (const std::u16string &path : paths) {
        body.String(path);
    }
    Reply(MessageType::InterfaceList, message.sequence, body.Take());
}

void Session::ChangeSubscription(const Message &message, bool subscribe)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::InterfaceClass>();
    if (!request || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed, "a subscription carries one 16-byte class GUID");
        return;
    }
    {
        std::lock_guard<std::mutex> hold(subscriptionLock_);
        std::erase_if(subscriptions_, [&](const GUID &guid) { return IsEqualGUID(guid, request->classGuid); });
        if (subscribe) {
            subscriptions_.push_back(request->classGuid);
        }
    }
    Reply(MessageType::StatusReply, message.sequence, BodyWriter().Add(protocol::StatusRecord{STATUS_SUCCESS}).Take());
}

void Session::Notify(bool arrived, const GUID &classGuid, const std::u16string &path)
{
    {
        std::lock_guard<std::mutex> hold(subscriptionLock_);
        if (std::none_of(subscriptions_.begin(), subscriptions_.end(),
                         [&](const GUID &guid) { return IsEqualGUID(guid, classGuid); })) {
            return;
        }
    }
    // Never wait for a client that does not read: its notification is dropped instead.
    if (!channel_.Send(arrived ? MessageType::InterfaceArrival : MessageType::InterfaceRemoval, 0,
                       BodyWriter().Add(protocol::InterfaceClass{classGuid}).String(path).Take(), -1, false)) {
        std::printf("client %d does not read its notifications; one about %s was dropped\n", caller_.Pid(),
                    Narrow(path).c_str());
    }
}

void Session::CreateHandle(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::CreateHandleRequest>();
    auto path = reader.String();
    if (!request || !path || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed, "a create carries the access and one interface path");
        return;
    }
    std::unique_ptr<DeviceHandle> handle;
    NTSTATUS status = devices_.Open(*path, caller_, request->access, handle);
    uint32_t id = 0;
    if (NT_SUCCESS(status)) {
        id = nextHandle_++;
        std::lock_guard<std::mutex> hold(handlesLock_);
        handles_.emplace(id, std::move(handle));
    }
    Reply(MessageType::HandleCreated, message.sequence,
          BodyWriter().Add(protocol::HandleCreatedRecord{status, id}).Take());
}

DeviceHandle *Session::FindHandle(uint32_t sequence, uint32_t id)
{
    auto handle = handles_.find(id);
    if (handle == handles_.end()) {
        Refuse(sequence, ErrorReason::UnknownHandle,
               "handle " + std::to_string(id) + " is not one of this connection's");
        return nullptr;
    }
    return handle->second.get();
}

void Session::CloseHandle(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::HandleRequest>();
    if (!request || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed, "a close carries one handle id");
        return;
    }
    DeviceHandle *handle = FindHandle(message.sequence, request->handle);
    if (handle == nullptr) {
        return;
    }
    handle->Close(caller_);
    {
        std::lock_guard<std::mutex> hold(handlesLock_);
        handles_.erase(request->handle);
    }
    Reply(MessageType::StatusReply, message.sequence, BodyWriter().Add(protocol::StatusRecord{STATUS_SUCCESS}).Take());
}

// Marks the session's request as pending for the hang-up watch while it lives.
class Session::PendingRequest {
public:
    explicit PendingRequest(Session &session) : session_(session)
    {
        {
            std::lock_guard<std::mutex> hold(session_.handlesLock_);
            session_.requestPending_ = true;
        }
        session_.pendingChanged_.notify_all();
    }

    ~PendingRequest()
    {
        {
            std::lock_guard<std::mutex> hold(session_.handlesLock_);
            session_.requestPending_ = false;
        }
        session_.pendingChanged_.notify_all();
        uint64_t one = 1;
        (void)!::write(session_.requestDone_.Get(), &one, sizeof(one));
    }

    PendingRequest(const PendingRequest &) = delete;
    PendingRequest &operator=(const PendingRequest &) = delete;

private:
    Session &session_;
};

void Session::DeviceIoControl(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::IoControlRequest>();
    if (!request) {
        Refuse(message.sequence, ErrorReason::Malformed, "a device I/O control request is shorter than its record");
        return;
    }
    DeviceHandle *handle = FindHandle(message.sequence, request->handle);
    if (handle == nullptr) {
        return;
    }
    ULONG method = METHOD_FROM_CTL_CODE(request->code);
    PendingRequest pending(*this);
    if (method == METHOD_NEITHER) {
        // The client's own addresses: the kernel reaches them only through the caller.
        if (!reader.Done()) {
            Refuse(message.sequence, ErrorReason::Malformed, "a METHOD_NEITHER request carries no buffer bytes");
            return;
        }
        kernel::IoResult result = handle->DeviceIoControl(
            caller_, request->code, reinterpret_cast<const void *>(static_cast<uintptr_t>(request->inputAddress)),
            request->inputLength, reinterpret_cast<void *>(static_cast<uintptr_t>(request->outputAddress)),
            request->outputLength);
        Complete(message.sequence, result, {});
        return;
    }
    if (request->inputLength > protocol::kMaxIoBuffer || request->outputLength > protocol::kMaxIoBuffer) {
        Complete(message.sequence, {STATUS_INSUFFICIENT_RESOURCES, 0}, {});
        return;
    }
    bool direct = method != METHOD_BUFFERED;
    size_t carried = size_t{request->inputLength} + (direct ? request->outputLength : 0);
    // The input bytes, then the output buffer's current bytes for the direct methods.
    std::vector<uint8_t> buffers;
    if (protocol::BuffersInline(request->inputLength, request->outputLength)) {
        auto bytes = reader.Bytes(carried);
        if (!bytes || !reader.Done()) {
            Refuse(message.sequence, ErrorReason::Malformed,
                   "the request's buffer lengths do not match the bytes it carries");
            return;
        }
        buffers.assign(bytes->begin(), bytes->end());
    } else {
        std::optional<std::vector<uint8_t>> bytes =
            reader.Done() ? ReadSealedMemory(message.descriptor, carried) : std::nullopt;
        if (!bytes) {
            Refuse(message.sequence, ErrorReason::Malformed,
                   "buffers longer than " + std::to_string(protocol::kMaxInlineData) +
                       " bytes travel in one memfd of exactly their size beside the request, and none came with "
                       "it, or one of another size");
            return;
        }
        buffers = std::move(*bytes);
    }
    std::vector<uint8_t> input(buffers.begin(), buffers.begin() + request->inputLength);
    std::vector<uint8_t> output(buffers.begin() + request->inputLength, buffers.end());
    output.resize(request->outputLength);
    kernel::IoResult result = handle->DeviceIoControl(caller_, request->code, input.data(), request->inputLength,
                                                      output.data(), request->outputLength);
    size_t returned = direct ? output.size() : std::min<size_t>(result.information, output.size());
    Complete(message.sequence, result, {output.data(), returned});
}

void Session::Complete(uint32_t sequence, const kernel::IoResult &result, std::span<const uint8_t> output)
{
    protocol::CompletionRecord record{result.status, 0, result.information};
    if (output.size() <= protocol::kMaxInlineData) {
        Reply(MessageType::Completion, sequence, BodyWriter().Add(record).Bytes(output).Take());
        return;
    }
    std::string error;
    UniqueFd memory = SealedMemory({output}, error);
    if (!memory) {
        // The driver's answer cannot be handed over; the caller hears of it as of a system buffer
        // that could not be had.
        std::printf("client %d: %s\n", caller_.Pid(), error.c_str());
        record = {STATUS_INSUFFICIENT_RESOURCES, 0, 0};
        Reply(MessageType::Completion, sequence, BodyWriter().Add(record).Take());
        return;
    }
    record.inDescriptor = 1;
    channel_.Send(MessageType::Completion, sequence, BodyWriter().Add(record).Take(), memory.Get());
}

} // namespace devhost
