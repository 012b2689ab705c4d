// The registry requests of one connection, over the host's store.
#include "EventDescriptor.h"
#include "SystemConnection.h"

#include <devhost/ValueData.h>

#include <registry/ClassesRoot.h>
#include <registry/Path.h>

#include <fcntl.h>

namespace devhost {

using protocol::ErrorReason;
using protocol::MessageType;
using registry::Hive;
using registry::KeyId;
using registry::Result;
using registry::Store;

namespace {

constexpr uint32_t kAllAccess = 0xFFFFFFFF;
constexpr uint32_t kKnownFilter = protocol::kNotifyName | protocol::kNotifyAttributes | protocol::kNotifyLastSet |
                                  protocol::kNotifySecurity | protocol::kNotifyThreadAgnostic;
// What RegDeleteTree needs of the handle it is given.
constexpr uint32_t kDeleteTreeAccess = protocol::kKeyDelete | protocol::kKeyEnumerateSubKeys | protocol::kKeyQueryValue;

protocol::SystemStatus FromStore(registry::Status status)
{
    using registry::Status;
    switch (status) {
    case Status::Ok: return protocol::SystemStatus::Ok;
    case Status::NotFound: return protocol::SystemStatus::NotFound;
    case Status::KeyDeleted: return protocol::SystemStatus::KeyDeleted;
    case Status::InvalidName: return protocol::SystemStatus::InvalidParameter;
    case Status::HasSubkeys:
    case Status::AccessDenied: return protocol::SystemStatus::AccessDenied;
    case Status::StorageFailed: return protocol::SystemStatus::StorageFailed;
    }
    return protocol::SystemStatus::StorageFailed;
}

bool Grants(uint32_t access, uint32_t wanted)
{
    return (access & wanted) == wanted;
}

std::span<const uint8_t> AsBytes(const std::vector<std::byte> &data)
{
    return {reinterpret_cast<const uint8_t *>(data.data()), data.size()};
}

} // namespace

std::optional<SystemConnection::KeyHandle> SystemConnection::FindKey(uint32_t id, Status &status) const
{
    status = Status::Ok;
    switch (id) {
    case protocol::kLocalMachine: return KeyHandle{Store::RootKey(Hive::LocalMachine), std::nullopt, kAllAccess};
    case protocol::kCurrentUser: return KeyHandle{Store::RootKey(Hive::CurrentUser), std::nullopt, kAllAccess};
    case protocol::kClassesRoot: return KeyHandle{KeyId{}, std::u16string(), kAllAccess};
    default: break;
    }
    auto handle = keys_.find(id);
    if (handle == keys_.end()) {
        status = Status::InvalidHandle;
        return std::nullopt;
    }
    return handle->second;
}

std::optional<SystemConnection::KeyHandle> SystemConnection::Usable(uint32_t id, uint32_t wanted, Status &status) const
{
    std::optional<KeyHandle> handle = FindKey(id, status);
    if (handle && !Grants(handle->access, wanted)) {
        status = Status::AccessDenied;
        return std::nullopt;
    }
    return handle;
}

SystemConnection::RealKey SystemConnection::RealKeyOf(uint32_t id, uint32_t wanted)
{
    Status status;
    std::optional<KeyHandle> handle = Usable(id, wanted, status);
    if (!handle) {
        return {status};
    }
    if (handle->key != KeyId{}) {
        return {Status::Ok, handle->key};
    }
    Result<KeyId> key = registry::OpenClassesKey(services_.Registry(), *handle->classesPath);
    return {FromStore(key.status()), key.ok() ? *key : KeyId{}};
}

void SystemConnection::OpenKey(const Message &message, bool create)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::KeyOpenRequest>();
    auto path = reader.String();
    if (!request || !path || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed,
               "an open or create carries the base key, the access and a path");
        return;
    }
    Status status;
    std::optional<KeyHandle> base = Usable(request->base, create ? protocol::kKeyCreateSubKey : 0, status);
    protocol::KeyOpenedRecord opened{static_cast<int32_t>(status), 0, 0};
    if (status == Status::Ok) {
        Store &store = services_.Registry();
        KeyHandle handle{KeyId{}, std::nullopt, request->access};
        Result<KeyId> key = registry::Status::NotFound;
        if (base->classesPath) {
            handle.classesPath = registry::JoinKeyPath(*base->classesPath, *path);
        }
        if (create) {
            Result<registry::CreatedKey> created = handle.classesPath
                                                       ? registry::CreateClassesKey(store, *handle.classesPath)
                                                       : store.CreateKey(base->key, *path);
            key = created.ok() ? Result<KeyId>(created->key) : Result<KeyId>(created.status());
            opened.createdNew = created.ok() && created->disposition == registry::Disposition::CreatedNew;
        } else {
            key = handle.classesPath ? registry::OpenClassesKey(store, *handle.classesPath)
                                     : store.OpenKey(base->key, *path);
        }
        opened.status = static_cast<int32_t>(FromStore(key.status()));
        if (key.ok()) {
            handle.key = *key;
            opened.key = NewHandle();
            keys_.emplace(opened.key, std::move(handle));
        }
    }
    channel_.Send(MessageType::KeyOpened, message.sequence, BodyWriter().Add(opened).Take());
}

void SystemConnection::CloseKey(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::KeyRequest>();
    if (!request || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed, "a close carries one key handle");
        return;
    }
    Status status;
    if (!FindKey(request->key, status)) {
        ReplyStatus(message.sequence, status);
        return;
    }
    // The predefined roots stay open whatever their callers do.
    if (keys_.erase(request->key) != 0) {
        services_.Notifier().EndForKeyHandle(connection_, request->key);
    }
    ReplyStatus(message.sequence, Status::Ok);
}

void SystemConnection::ReplyValue(uint32_t sequence, Status status, uint32_t type, std::span<const uint8_t> data,
                                  const std::u16string *name)
{
    std::optional<OutgoingValueData> out;
    if (status == Status::Ok) {
        std::string error;
        out = PrepareValueData(data, error);
        if (!out) {
            status = Status::OutOfResources;
        }
    }
    BodyWriter body;
    body.Add(protocol::ValueRecord{static_cast<int32_t>(status), type, out ? out->size : 0u,
                                   out && out->inDescriptor ? 1u : 0u});
    if (name != nullptr && out) {
        body.String(*name);
    }
    if (out) {
        body.Bytes(out->inlineBytes);
    }
    channel_.Send(MessageType::ValueReply, sequence, body.Take(), out ? out->memory.Get() : -1);
}

void SystemConnection::QueryValue(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::KeyRequest>();
    auto name = reader.String();
    if (!request || !name || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed, "a query carries a key handle and a value name");
        return;
    }
    RealKey key = RealKeyOf(request->key, protocol::kKeyQueryValue);
    if (key.status != Status::Ok) {
        ReplyValue(message.sequence, key.status, 0, {});
        return;
    }
    Result<registry::Value> value = services_.Registry().QueryValue(key.key, *name);
    if (!value.ok()) {
        ReplyValue(message.sequence, FromStore(value.status()), 0, {});
        return;
    }
    ReplyValue(message.sequence, Status::Ok, static_cast<uint32_t>(value->type), AsBytes(value->data));
}

void SystemConnection::SetValue(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::SetValueRequest>();
    auto name = reader.String();
    std::optional<std::vector<uint8_t>> data;
    if (request && name) {
        data = TakeValueData(reader, request->size, request->inDescriptor != 0, message.descriptor);
    }
    if (!data || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed,
               "a set carries a key handle, type and size, a value name and exactly that many data bytes");
        return;
    }
    RealKey key = RealKeyOf(request->key, protocol::kKeySetValue);
    if (key.status == Status::Ok) {
        std::span<const std::byte> bytes(reinterpret_cast<const std::byte *>(data->data()), data->size());
        key.status = FromStore(
            services_.Registry().SetValue(key.key, *name, static_cast<registry::ValueType>(request->type), bytes));
    }
    ReplyStatus(message.sequence, key.status);
}

void SystemConnection::DeleteValue(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::KeyRequest>();
    auto name = reader.String();
    if (!request || !name || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed, "a value deletion carries a key handle and a value name");
        return;
    }
    RealKey key = RealKeyOf(request->key, protocol::kKeySetValue);
    if (key.status == Status::Ok) {
        key.status = FromStore(services_.Registry().DeleteValue(key.key, *name));
    }
    ReplyStatus(message.sequence, key.status);
}

SystemConnection::Status SystemConnection::DeleteContents(KeyId key)
{
    Store &store = services_.Registry();
    Result<std::vector<std::u16string>> subkeys = store.EnumerateSubkeys(key);
    if (!subkeys.ok()) {
        return FromStore(subkeys.status());
    }
    for (const std::u16string &subkey : *subkeys) {
        registry::Status deleted = store.DeleteTree(key, subkey);
        if (deleted != registry::Status::Ok && deleted != registry::Status::NotFound) {
            return FromStore(deleted);
        }
    }
    Result<std::vector<registry::NamedValue>> values = store.EnumerateValues(key);
    if (!values.ok()) {
        return FromStore(values.status());
    }
    for (const registry::NamedValue &value : *values) {
        registry::Status deleted = store.DeleteValue(key, value.name);
        if (deleted != registry::Status::Ok && deleted != registry::Status::NotFound) {
            return FromStore(deleted);
        }
    }
    return Status::Ok;
}

void SystemConnection::DeleteKey(const Message &message, bool tree)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::KeyRequest>();
    auto path = reader.String();
    if (!request || !path || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed, "a key deletion carries a key handle and a path");
        return;
    }
    Status status;
    // Deleting a key through its own handle needs the handle's delete right; a tree needs more.
    const uint32_t wanted = tree ? kDeleteTreeAccess : path->empty() ? protocol::kKeyDelete : 0;
    std::optional<KeyHandle> handle = Usable(request->key, wanted, status);
    if (!handle) {
        ReplyStatus(message.sequence, status);
        return;
    }
    Store &store = services_.Registry();
    // The key meant: below the classes root it is the one that reads there would see.
    Result<KeyId> base = handle->classesPath
                             ? registry::OpenClassesKey(store, registry::JoinKeyPath(*handle->classesPath, *path))
                             : Result<KeyId>(handle->key);
    std::u16string_view rest = handle->classesPath ? std::u16string_view() : std::u16string_view(*path);
    if (!base.ok()) {
        status = FromStore(base.status());
    } else if (!tree) {
        status = FromStore(store.DeleteKey(*base, rest));
    } else if (path->empty()) {
        // Without a subkey the key itself stays; only what it holds goes.
        status = DeleteContents(*base);
    } else {
        status = FromStore(store.DeleteTree(*base, rest));
    }
    ReplyStatus(message.sequence, status);
}

void SystemConnection::EnumerateKey(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::KeyIndexRequest>();
    if (!request || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed, "an enumeration carries a key handle and an index");
        return;
    }
    Status status;
    std::optional<KeyHandle> handle = Usable(request->key, protocol::kKeyEnumerateSubKeys, status);
    std::u16string name;
    if (handle) {
        Result<std::vector<std::u16string>> names =
            handle->classesPath ? registry::EnumerateClassesSubkeys(services_.Registry(), *handle->classesPath)
                                : services_.Registry().EnumerateSubkeys(handle->key);
        if (!names.ok()) {
            status = FromStore(names.status());
        } else if (request->index >= names->size()) {
            status = Status::NoMoreItems;
        } else {
            name = (*names)[request->index];
        }
    }
    channel_.Send(MessageType::NameReply, message.sequence,
                  BodyWriter().Add(protocol::SystemStatusRecord{static_cast<int32_t>(status)}).String(name).Take());
}

void SystemConnection::EnumerateValue(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::KeyIndexRequest>();
    if (!request || !reader.Done()) {
        Refuse(message.sequence, ErrorReason::Malformed, "an enumeration carries a key handle and an index");
        return;
    }
    RealKey key = RealKeyOf(request->key, protocol::kKeyQueryValue);
    if (key.status != Status::Ok) {
        ReplyValue(message.sequence, key.status, 0, {});
        return;
    }
    Result<std::vector<registry::NamedValue>> values = services_.Registry().EnumerateValues(key.key);
    if (!values.ok()) {
        ReplyValue(message.sequence, FromStore(values.status()), 0, {});
        return;
    }
    if (request->index >= values->size()) {
        ReplyValue(message.sequence, Status::NoMoreItems, 0, {});
        return;
    }
    const registry::NamedValue &value = (*values)[request->index];
    ReplyValue(message.sequence, Status::Ok, static_cast<uint32_t>(value.type), AsBytes(value.data), &value.name);
}

void SystemConnection::NotifyChange(const Message &message)
{
    BodyReader reader(message.body);
    auto request = reader.Read<protocol::NotifyRequest>();
    if (!request || !reader.Done() || !message.descriptor) {
        Refuse(message.sequence, ErrorReason::Malformed, "a notification request carries its record and an eventfd");
        return;
    }
    bool agnostic = (request->filter & protocol::kNotifyThreadAgnostic) != 0;
    RealKey key = RealKeyOf(request->key, protocol::kKeyNotify);
    if (key.status == Status::Ok &&
        ((request->filter & ~kKnownFilter) != 0 || (request->filter & ~protocol::kNotifyThreadAgnostic) == 0 ||
         (!agnostic && request->thread == 0) || !IsEventfd(message.descriptor))) {
        key.status = Status::InvalidParameter;
    }
    if (key.status != Status::Ok) {
        ReplyStatus(message.sequence, key.status);
        return;
    }
    UniqueFd event(::fcntl(message.descriptor.Get(), F_DUPFD_CLOEXEC, 0));
    if (!event) {
        ReplyStatus(message.sequence, Status::OutOfResources);
        return;
    }
    ChangeNotifier &notifier = services_.Notifier();
    uint64_t id = notifier.Add({connection_, request->key, key.key, request->watchSubtree != 0, request->filter,
                                agnostic ? 0u : request->thread, std::move(event)});
    // Registered first and checked after, so that a deletion in between is never missed: it
    // either finds the registration or shows here.
    Result<KeyId> still = services_.Registry().OpenKey(key.key, u"");
    if (!still.ok()) {
        notifier.Withdraw(id);
    }
    ReplyStatus(message.sequence, FromStore(still.status()));
}

} // namespace devhost
