// Framework registry keys over the machine's store. A driver's Parameters key lives under its
// service key in HKEY_LOCAL_MACHINE.
#include <kernel/Registry.h>

#include "Driver.h"
#include "Object.h"
#include "Verifier.h"

#include <atomic>
#include <cstring>
#include <string>

namespace kernel {

namespace {

using registry::Hive;
using registry::KeyId;
using registry::Status;
using registry::Store;

std::atomic<Store *> theStore{nullptr};

constexpr std::u16string_view kMachinePrefix = u"\\REGISTRY\\MACHINE\\";

class FxRegistryKey final : public FxObject {
public:
    FxRegistryKey(FxObject *parent, KeyId key) : FxObject(FxType::Key, parent), key_(key) {}

    KeyId Key() const { return key_; }

private:
    ~FxRegistryKey() override = default;

    KeyId key_;
};

NTSTATUS ToNtStatus(Status status)
{
    switch (status) {
    case Status::Ok: return STATUS_SUCCESS;
    case Status::NotFound: return STATUS_OBJECT_NAME_NOT_FOUND;
    case Status::KeyDeleted: return STATUS_KEY_DELETED;
    case Status::InvalidName: return STATUS_OBJECT_NAME_INVALID;
    case Status::HasSubkeys:
    case Status::AccessDenied: return STATUS_ACCESS_DENIED;
    case Status::StorageFailed: return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_UNSUCCESSFUL;
}

std::u16string_view Text(PCUNICODE_STRING string)
{
    if (string == nullptr || string->Buffer == nullptr) {
        return {};
    }
    return {string->Buffer, string->Length / sizeof(WCHAR)};
}

NTSTATUS NewKey(PWDF_OBJECT_ATTRIBUTES attributes, KeyId id, WDFKEY *key, const void *site)
{
    auto *object = new FxRegistryKey(ParentFromAttributes(attributes), id);
    object->SetCreationSite(site);
    return CompleteCreation(object, attributes, key);
}

FxRegistryKey *KeyFromHandle(WDFKEY key)
{
    return FxObject::FromHandle<FxRegistryKey>(key, FxType::Key);
}

} // namespace

void SetRegistryStore(Store *store)
{
    theStore.store(store);
}

} // namespace kernel

using namespace kernel;

extern "C" NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER Driver, ACCESS_MASK,
                                                       PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY *Key)
{
    verifier::CheckPassive("WdfDriverOpenParametersRegistryKey");
    Store *store = theStore.load();
    PDRIVER_OBJECT wdm = FxObject::FromHandle<FxDriver>(Driver, FxType::Driver)->WdmDriver();
    std::u16string_view path = wdm->RegistryPathText;
    if (store == nullptr || Key == nullptr || path.substr(0, kMachinePrefix.size()) != kMachinePrefix) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::u16string parameters = std::u16string(path.substr(kMachinePrefix.size())) + u"\\Parameters";
    auto created = store->CreateKey(Store::RootKey(Hive::LocalMachine), parameters);
    if (!created.ok()) {
        return ToNtStatus(created.status());
    }
    return NewKey(KeyAttributes, created->key, Key, __builtin_return_address(0));
}

extern "C" NTSTATUS WdfRegistryCreateKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK, ULONG,
                                         PULONG CreateDisposition, PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY *Key)
{
    verifier::CheckPassive("WdfRegistryCreateKey");
    Store *store = theStore.load();
    if (store == nullptr || Key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto created = store->CreateKey(KeyFromHandle(ParentKey)->Key(), Text(KeyName));
    if (!created.ok()) {
        return ToNtStatus(created.status());
    }
    if (CreateDisposition != nullptr) {
        *CreateDisposition =
            created->disposition == registry::Disposition::CreatedNew ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return NewKey(KeyAttributes, created->key, Key, __builtin_return_address(0));
}

extern "C" NTSTATUS WdfRegistryOpenKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK,
                                       PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY *Key)
{
    verifier::CheckPassive("WdfRegistryOpenKey");
    Store *store = theStore.load();
    if (store == nullptr || Key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto opened = store->OpenKey(KeyFromHandle(ParentKey)->Key(), Text(KeyName));
    if (!opened.ok()) {
        return ToNtStatus(opened.status());
    }
    return NewKey(KeyAttributes, *opened, Key, __builtin_return_address(0));
}

extern "C" NTSTATUS WdfRegistryAssignULong(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG Value)
{
    verifier::CheckPassive("WdfRegistryAssignULong");
    Store *store = theStore.load();
    if (store == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::byte data[sizeof(Value)];
    std::memcpy(data, &Value, sizeof(Value));
    return ToNtStatus(store->SetValue(KeyFromHandle(Key)->Key(), Text(ValueName), registry::ValueType::Dword, data));
}

extern "C" NTSTATUS WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, PULONG Value)
{
    verifier::CheckPassive("WdfRegistryQueryULong");
    Store *store = theStore.load();
    if (store == nullptr || Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto value = store->QueryValue(KeyFromHandle(Key)->Key(), Text(ValueName));
    if (!value.ok()) {
        return ToNtStatus(value.status());
    }
    if (value->type != registry::ValueType::Dword || value->data.size() != sizeof(ULONG)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    std::memcpy(Value, value->data.data(), sizeof(ULONG));
    return STATUS_SUCCESS;
}

extern "C" void WdfRegistryClose(WDFKEY Key)
{
    verifier::CheckPassive("WdfRegistryClose");
    KeyFromHandle(Key)->Delete();
}
