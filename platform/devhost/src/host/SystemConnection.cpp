#include "SystemConnection.h"

namespace devhost {

using protocol::ErrorReason;
using protocol::MessageType;

SystemConnection::SystemConnection(SystemServices &services, Channel &channel)
    : services_(services), channel_(channel), outbox_(std::make_shared<Outbox>(channel)),
      connection_(services.NewConnectionId())
{
}

bool SystemConnection::Serves(MessageType type)
{
    auto value = static_cast<uint16_t>(type);
    return (value >= static_cast<uint16_t>(MessageType::OpenKey) &&
            value <= static_cast<uint16_t>(MessageType::NotifyChange)) ||
           (value >= static_cast<uint16_t>(MessageType::CreateEvent) &&
            value <= static_cast<uint16_t>(MessageType::ThreadEnded));
}

void SystemConnection::Serve(const Message &message)
{
    switch (message.type) {
    case MessageType::OpenKey: OpenKey(message, false); return;
    case MessageType::CreateKey: OpenKey(message, true); return;
    case MessageType::CloseKey: CloseKey(message); return;
    case MessageType::QueryValue: QueryValue(message); return;
    case MessageType::SetValue: SetValue(message); return;
    case MessageType::DeleteValue: DeleteValue(message); return;
    case MessageType::DeleteKey: DeleteKey(message, false); return;
    case MessageType::DeleteTree: DeleteKey(message, true); return;
    case MessageType::EnumerateKey: EnumerateKey(message); return;
    case MessageType::EnumerateValue: EnumerateValue(message); return;
    case MessageType::NotifyChange: NotifyChange(message); return;
    case MessageType::CreateEvent: CreateEvent(message); return;
    case MessageType::OpenEvent: OpenObject(message, NamedObject::Kind::Event); return;
    case MessageType::CreateMutex: CreateMutex(message); return;
    case MessageType::OpenMutex: OpenObject(message, NamedObject::Kind::Mutex); return;
    case MessageType::CloseObject: CloseObject(message); return;
    case MessageType::AcquireMutex: AcquireMutex(message); return;
    case MessageType::ReleaseMutex: ReleaseMutex(message); return;
    case MessageType::ThreadEnded: ThreadEnded(message); return;
    default:
        Refuse(message.sequence, ErrorReason::UnknownType,
               "message type " + std::to_string(static_cast<unsigned>(message.type)) + " is no system service request");
        return;
    }
}

void SystemConnection::End()
{
    if (std::exchange(ended_, true)) {
        return;
    }
    outbox_->Close();
    services_.Objects().EndConnection(connection_);
    services_.Notifier().EndForConnection(connection_);
    keys_.clear();
    objects_.clear();
}

uint32_t SystemConnection::NewHandle()
{
    for (;;) {
        uint32_t id = nextHandle_;
        nextHandle_ = nextHandle_ + 1 < protocol::kClassesRoot ? nextHandle_ + 1 : 1;
        if (!keys_.contains(id) && !objects_.contains(id)) {
            return id;
        }
    }
}

void SystemConnection::Refuse(uint32_t sequence, ErrorReason reason, const std::string &text)
{
    channel_.Send(MessageType::Error, sequence, ErrorBody(reason, text));
}

void SystemConnection::ReplyStatus(uint32_t sequence, Status status)
{
    channel_.Send(MessageType::SystemReply, sequence,
                  BodyWriter().Add(protocol::SystemStatusRecord{static_cast<int32_t>(status)}).Take());
}

} // namespace devhost
