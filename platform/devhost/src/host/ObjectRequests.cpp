// The named-object requests of one connection: events and mutexes of the session.
#include "SystemConnection.h"

namespace devhost {

using protocol::ErrorReason;
using protocol::MessageType;

void SystemConnection::ReplyOpened(uint32_t sequence, const NamedObjects::Opened &opened)
{
    protocol::ObjectOpenedRecord record{static_cast<int32_t>(opened.status), 0, opened.alreadyExisted ? 1u : 0u, 0};
    int descriptor = -1;
    if (opened.status == Status::Ok) {
        record.handle = NewHandle();
        objects_.emplace(record.handle, opened.object);
        if (opened.object->ObjectKind() == NamedObject::Kind::Event) {
            auto &event = static_cast<const SharedEvent &>(*opened.object);
            record.manualReset = event.ManualReset() ? 1 : 0;
            descriptor = event.Descriptor();
        }
    }
    channel_.Send(MessageType::ObjectOpened, sequence, BodyWriter().Add(record).Take(), descriptor);
}

void SystemConnection::CreateEvent(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::CreateEventRequest>();
    auto name = reader.String();
    if (!request || !name || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed, "an event creation carries its kind, first state and a name");
        return;
    }
    ReplyOpened(message.sequence,
                services_.Objects().CreateEvent(*name, request->manualReset != 0, request->initialState != 0));
}

void SystemConnection::CreateMutex(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::CreateMutexRequest>();
    auto name = reader.String();
    if (!request || !name || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed,
               "a mutex creation carries the owner flag, a thread and a name");
        return;
    }
    if (request->initialOwner != 0 && request->thread == 0) {
        ReplyOpened(message.sequence, {Status::InvalidParameter, nullptr});
        return;
    }
    std::optional<ObjectOwner> owner;
    if (request->initialOwner != 0) {
        owner = ObjectOwner{connection_, request->thread};
    }
    ReplyOpened(message.sequence, services_.Objects().CreateMutex(*name, owner));
}

void SystemConnection::OpenObject(const Message &message, NamedObject::Kind kind)
{
    BodyReader reader(message.body);
    auto name = reader.String();
    if (!name || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed, "an open carries one name");
        return;
    }
    ReplyOpened(message.sequence, services_.Objects().Open(*name, kind));
}

void SystemConnection::CloseObject(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::ObjectRequest>();
    if (!request || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed, "a close carries one object handle");
        return;
    }
    ReplyStatus(message.sequence, objects_.erase(request->handle) != 0 ? Status::Ok : Status::InvalidHandle);
}

std::shared_ptr<SharedMutex> SystemConnection::FindMutex(uint32_t handle) const
{
    auto object = objects_.find(handle);
    if (object == objects_.end() || object->second->ObjectKind() != NamedObject::Kind::Mutex) {
        return nullptr;
    }
    return std::static_pointer_cast<SharedMutex>(object->second);
}

void SystemConnection::AcquireMutex(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::MutexRequest>();
    if (!request || !reader.Done() || request->thread == 0) {
        Refuse(message.sequence, ErrorReason::Malformed,
               "an acquire carries a mutex handle, a nonzero thread id and a time-out");
        return;
    }
    std::shared_ptr<SharedMutex> mutex = FindMutex(request->handle);
    auto answer = [outbox = outbox_, sequence = message.sequence](Status status, protocol::WaitOutcome outcome) {
        protocol::MutexAcquiredRecord record{static_cast<int32_t>(status), static_cast<uint32_t>(outcome)};
        outbox->Send(MessageType::MutexAcquired, sequence, BodyWriter().Add(record).Take());
    };
    if (mutex == nullptr) {
        answer(Status::InvalidHandle, protocol::WaitOutcome::TimedOut);
        return;
    }
    std::optional<protocol::WaitOutcome> outcome =
        services_.Objects().Acquire(mutex, {connection_, request->thread}, request->timeoutMs,
                                    [answer](protocol::WaitOutcome later) { answer(Status::Ok, later); });
    if (outcome) {
        answer(Status::Ok, *outcome);
    }
}

void SystemConnection::ReleaseMutex(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::MutexRequest>();
    if (!request || !reader.Done() || request->thread == 0) {
        Refuse(message.sequence, ErrorReason::Malformed, "a release carries a mutex handle and a nonzero thread id");
        return;
    }
    std::shared_ptr<SharedMutex> mutex = FindMutex(request->handle);
    ReplyStatus(message.sequence, mutex == nullptr
                                      ? Status::InvalidHandle
                                      : services_.Objects().Release(mutex, {connection_, request->thread}));
}

void SystemConnection::ThreadEnded(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::ThreadRecord>();
    if (!request || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed, "a thread's end carries its id");
        return;
    }
    services_.Objects().EndThread({connection_, request->thread});
    services_.Notifier().EndForThread(connection_, request->thread);
}

} // namespace devhost
