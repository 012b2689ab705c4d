// The registry service of a real device host, through system clients: keys, values, rights,
// the classes root, change notifications and what the end of a handle or connection releases.
#include "SystemHost.h"

#include <VexloPublic.h>
#include <ntstatus.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace devhost::test {
namespace {

using namespace protocol;

constexpr uint32_t kRead = kKeyQueryValue | kKeyEnumerateSubKeys | kKeyNotify;
constexpr uint32_t kAll = kRead | kKeySetValue | kKeyCreateSubKey | kKeyDelete;
constexpr uint32_t kDword = 4;

std::vector<uint8_t> Dword(uint32_t value)
{
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

class SystemRegistry : public SystemHost {
protected:
    void SetUp() override
    {
        SystemHost::SetUp();
        client = NewClient();
    }

    // A handle on HKCU\path, created when missing, failing the test when it cannot be had.
    uint64_t Key(std::u16string_view path, uint32_t access = kAll, uint64_t base = kCurrentUser)
    {
        SystemClient::KeyOpened opened = client->CreateKey(base, path, access);
        EXPECT_EQ(opened.status, Status::Ok) << SystemClient::LastFailure();
        return opened.key;
    }

    void Set(uint64_t key, std::u16string_view name, uint32_t value)
    {
        ASSERT_EQ(client->SetValue(key, name, kDword, Dword(value)), Status::Ok);
    }

    std::unique_ptr<SystemClient> client;
};

TEST_F(SystemRegistry, CreatesMissingParentsAndSaysWhetherTheKeyIsNew)
{
    SystemClient::KeyOpened created = client->CreateKey(kCurrentUser, u"Software\\Vexlo\\Deep", kAll);
    ASSERT_EQ(created.status, Status::Ok);
    EXPECT_TRUE(created.createdNew);
    SystemClient::KeyOpened again = client->CreateKey(kCurrentUser, u"software\\VEXLO\\deep", kAll);
    ASSERT_EQ(again.status, Status::Ok);
    EXPECT_FALSE(again.createdNew);
    EXPECT_NE(again.key, created.key);

    EXPECT_EQ(client->OpenKey(kCurrentUser, u"Software\\Vexlo", kRead).status, Status::Ok);
    EXPECT_EQ(client->OpenKey(kCurrentUser, u"Software\\Absent", kRead).status, Status::NotFound);
    EXPECT_EQ(client->OpenKey(kLocalMachine, u"Software\\Vexlo", kRead).status, Status::NotFound);
    EXPECT_EQ(client->OpenKey(kCurrentUser, u"Software\\\\Vexlo", kRead).status, Status::InvalidParameter);
}

TEST_F(SystemRegistry, ValuesRoundTripWhateverTheirSizeInline)
{
    uint64_t key = Key(u"Software\\Values");
    std::vector<uint8_t> large(3 * kMaxInlineData + 17);
    for (size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    }
    struct Case {
        std::u16string name;
        uint32_t type;
        std::vector<uint8_t> data;
    } cases[] = {
        {u"", 1, {'d', 0, 0, 0}},
        {u"Empty", 3, {}},
        {u"Dword", kDword, Dword(0x12345678)},
        {u"AtTheInlineLimit", 3, std::vector<uint8_t>(kMaxInlineData, 0x5A)},
        {u"InMemory", 3, large},
    };
    for (const Case &value : cases) {
        ASSERT_EQ(client->SetValue(key, value.name, value.type, value.data), Status::Ok);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SystemClient::ValueRead read = client->QueryValue(key, cases[i].name);
        ASSERT_EQ(read.status, Status::Ok) << i;
        EXPECT_EQ(read.type, cases[i].type) << i;
        EXPECT_EQ(read.data, cases[i].data) << i;
        SystemClient::NamedValue listed = client->EnumerateValue(key, static_cast<uint32_t>(i));
        ASSERT_EQ(listed.status, Status::Ok) << i;
        EXPECT_EQ(listed.name, cases[i].name);
        EXPECT_EQ(listed.data, cases[i].data) << i;
    }
    EXPECT_EQ(client->EnumerateValue(key, static_cast<uint32_t>(std::size(cases))).status, Status::NoMoreItems);
    EXPECT_EQ(client->QueryValue(key, u"Absent").status, Status::NotFound);
    EXPECT_EQ(client->SetValue(key, u"TooLarge", 3, std::vector<uint8_t>(kMaxValueData + 1)), Status::InvalidParameter);
}

TEST_F(SystemRegistry, EachRequestNeedsItsRightOnTheHandle)
{
    Key(u"Software\\Rights\\Child");
    struct Case {
        const char *what;
        uint32_t granted;
        std::function<Status(SystemClient &, uint64_t)> call;
    };
    const Case cases[] = {
        {"query", kKeyQueryValue, [](SystemClient &c, uint64_t k) { return c.QueryValue(k, u"V").status; }},
        {"set", kKeySetValue, [](SystemClient &c, uint64_t k) { return c.SetValue(k, u"V", kDword, Dword(1)); }},
        {"delete value", kKeySetValue, [](SystemClient &c, uint64_t k) { return c.DeleteValue(k, u"V"); }},
        {"enumerate keys", kKeyEnumerateSubKeys,
         [](SystemClient &c, uint64_t k) { return c.EnumerateKey(k, 0).status; }},
        {"enumerate values", kKeyQueryValue, [](SystemClient &c, uint64_t k) { return c.EnumerateValue(k, 0).status; }},
        {"create below", kKeyCreateSubKey,
         [](SystemClient &c, uint64_t k) { return c.CreateKey(k, u"Child", kRead).status; }},
        {"notify", kKeyNotify,
         [](SystemClient &c, uint64_t k) { return c.NotifyChange(k, false, kNotifyLastSet, NewEventfd().Get()); }},
        {"delete tree", kKeyDelete | kKeyEnumerateSubKeys | kKeyQueryValue,
         [](SystemClient &c, uint64_t k) { return c.DeleteTree(k, u"Absent"); }},
    };
    for (const Case &request : cases) {
        uint64_t without = Key(u"Software\\Rights", kAll & ~request.granted);
        Status refused = request.call(*client, without);
        EXPECT_EQ(refused, Status::AccessDenied) << request.what;
        uint64_t with = Key(u"Software\\Rights", request.granted);
        Status served = request.call(*client, with);
        EXPECT_NE(served, Status::AccessDenied) << request.what;
        EXPECT_NE(served, Status::InvalidHandle) << request.what;
        client->CloseKey(without);
        client->CloseKey(with);
    }
    // Deleting a key through its own handle needs the delete right; naming it below needs none.
    EXPECT_EQ(client->DeleteKey(Key(u"Software\\Rights\\Child", kRead), u""), Status::AccessDenied);
    EXPECT_EQ(client->DeleteKey(Key(u"Software\\Rights", kRead), u"Child"), Status::Ok);
}

TEST_F(SystemRegistry, EnumeratesSubkeysByIndex)
{
    uint64_t key = Key(u"Software\\List");
    for (const char16_t *name : {u"beta", u"Alpha", u"gamma"}) {
        client->CloseKey(Key(name, kRead, key));
    }
    std::vector<std::u16string> names;
    for (uint32_t index = 0;; ++index) {
        SystemClient::SubkeyName subkey = client->EnumerateKey(key, index);
        if (subkey.status != Status::Ok) {
            EXPECT_EQ(subkey.status, Status::NoMoreItems);
            break;
        }
        names.push_back(subkey.name);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));
}

TEST_F(SystemRegistry, DeletesKeysWithoutSubkeysAndTreesWhole)
{
    uint64_t top = Key(u"Software\\Top");
    Key(u"Software\\Top\\A\\B");
    Set(top, u"V", 1);
    EXPECT_EQ(client->DeleteKey(kCurrentUser, u"Software\\Top"), Status::AccessDenied);
    EXPECT_EQ(client->DeleteKey(kCurrentUser, u"Software\\Top\\A\\B"), Status::Ok);
    EXPECT_EQ(client->DeleteKey(kCurrentUser, u"Software\\Top\\A\\B"), Status::NotFound);

    Key(u"Software\\Top\\A\\C");
    // Without a path a tree deletion empties the key and keeps it.
    EXPECT_EQ(client->DeleteTree(top, u""), Status::Ok);
    EXPECT_EQ(client->EnumerateKey(top, 0).status, Status::NoMoreItems);
    EXPECT_EQ(client->EnumerateValue(top, 0).status, Status::NoMoreItems);
    EXPECT_EQ(client->QueryValue(top, u"V").status, Status::NotFound);

    EXPECT_EQ(client->DeleteTree(kCurrentUser, u"Software\\Top"), Status::Ok);
    EXPECT_EQ(client->QueryValue(top, u"V").status, Status::KeyDeleted);
    EXPECT_EQ(client->DeleteKey(kCurrentUser, u""), Status::AccessDenied);
}

TEST_F(SystemRegistry, ClassesRootMergesTheUsersClassesOverTheMachines)
{
    Set(Key(u"Software\\Classes\\CLSID\\{Machine}", kAll, kLocalMachine), u"Where", 1);
    Set(Key(u"Software\\Classes\\CLSID\\{Both}", kAll, kLocalMachine), u"Where", 1);
    Set(Key(u"Software\\Classes\\CLSID\\{Both}", kAll, kCurrentUser), u"Where", 2);

    uint64_t clsid = Key(u"CLSID", kAll, kClassesRoot);
    std::vector<std::u16string> names;
    for (uint32_t index = 0; client->EnumerateKey(clsid, index).status == Status::Ok; ++index) {
        names.push_back(client->EnumerateKey(clsid, index).name);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"{Both}", u"{Machine}"}));
    EXPECT_EQ(client->QueryValue(Key(u"{Both}", kAll, clsid), u"Where").data, Dword(2));
    EXPECT_EQ(client->QueryValue(Key(u"{Machine}", kAll, clsid), u"Where").data, Dword(1));

    // A new class joins the hive of its nearest existing ancestor: here the user's.
    Set(Key(u"CLSID\\{New}", kAll, kClassesRoot), u"Where", 3);
    EXPECT_EQ(client->OpenKey(kCurrentUser, u"Software\\Classes\\CLSID\\{New}", kRead).status, Status::Ok);
    EXPECT_EQ(client->OpenKey(kLocalMachine, u"Software\\Classes\\CLSID\\{New}", kRead).status, Status::NotFound);
}

TEST_F(SystemRegistry, HandlesBelongToTheirConnection)
{
    uint64_t key = Key(u"Software\\Mine");
    std::unique_ptr<SystemClient> other = NewClient();
    EXPECT_EQ(other->QueryValue(key, u"V").status, Status::InvalidHandle);
    EXPECT_EQ(client->CloseKey(key), Status::Ok);
    EXPECT_EQ(client->QueryValue(key, u"V").status, Status::InvalidHandle);
    EXPECT_EQ(client->CloseKey(key), Status::InvalidHandle);
    EXPECT_EQ(client->CloseKey(kCurrentUser), Status::Ok);
    EXPECT_EQ(client->QueryValue(0, u"V").status, Status::InvalidHandle);
}

// ---- Change notifications ----

struct NotifyCase {
    const char *what;
    bool watchSubtree;
    uint32_t filter;
    std::function<void(SystemClient &, uint64_t watched)> change;
    bool signalled;
};

void PrintTo(const NotifyCase &test, std::ostream *out)
{
    *out << test.what;
}

class SystemNotifications : public SystemRegistry, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(SystemNotifications, ReachTheRegistrationsThatWatchTheChange)
{
    const NotifyCase &test = GetParam();
    uint64_t watched = Key(u"Software\\Watched");
    Key(u"Software\\Watched\\Child\\Grandchild");
    Key(u"Software\\Sibling");
    Set(watched, u"Present", 1);
    UniqueFd event = NewEventfd();
    ASSERT_EQ(client->NotifyChange(watched, test.watchSubtree, test.filter, event.Get()), Status::Ok);

    // The writer is another process as far as the host knows.
    std::unique_ptr<SystemClient> writer = NewClient();
    test.change(*writer, kCurrentUser);
    // Signals are written before the change's reply is sent, so the answer is there already.
    EXPECT_EQ(Signalled(event), test.signalled);
}

void SetAt(SystemClient &writer, std::u16string_view path, std::u16string_view name)
{
    SystemClient::KeyOpened key = writer.CreateKey(kCurrentUser, path, kAll);
    ASSERT_EQ(key.status, Status::Ok);
    ASSERT_EQ(writer.SetValue(key.key, name, kDword, Dword(7)), Status::Ok);
}

void CreateAt(SystemClient &writer, std::u16string_view path)
{
    SystemClient::KeyOpened key = writer.CreateKey(kCurrentUser, path, kAll);
    ASSERT_EQ(key.status, Status::Ok);
    ASSERT_TRUE(key.createdNew);
}

void DeleteAt(SystemClient &writer, std::u16string_view path, std::u16string_view name, Status expected)
{
    SystemClient::KeyOpened key = writer.OpenKey(kCurrentUser, path, kAll);
    ASSERT_EQ(key.status, Status::Ok);
    ASSERT_EQ(writer.DeleteValue(key.key, name), expected);
}

constexpr uint32_t kBoth = kNotifyName | kNotifyLastSet;

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemNotifications,
    ::testing::Values(
        NotifyCase{"value of the key", false, kNotifyLastSet,
                   [](SystemClient &w, uint64_t) { SetAt(w, u"Software\\Watched", u"V"); }, true},
        NotifyCase{"value of the key, names only", false, kNotifyName,
                   [](SystemClient &w, uint64_t) { SetAt(w, u"Software\\Watched", u"V"); }, false},
        NotifyCase{"value of a child", false, kBoth,
                   [](SystemClient &w, uint64_t) { SetAt(w, u"Software\\Watched\\Child", u"V"); }, false},
        NotifyCase{"value of a child, subtree", true, kBoth,
                   [](SystemClient &w, uint64_t) { SetAt(w, u"Software\\Watched\\Child", u"V"); }, true},
        NotifyCase{"value of a grandchild, subtree", true, kNotifyLastSet,
                   [](SystemClient &w, uint64_t) { SetAt(w, u"Software\\Watched\\Child\\Grandchild", u"V"); }, true},
        NotifyCase{"new subkey", false, kNotifyName,
                   [](SystemClient &w, uint64_t) { CreateAt(w, u"Software\\Watched\\New"); }, true},
        NotifyCase{"new subkey, values only", false, kNotifyLastSet,
                   [](SystemClient &w, uint64_t) { CreateAt(w, u"Software\\Watched\\New"); }, false},
        NotifyCase{"new key below a child", false, kBoth,
                   [](SystemClient &w, uint64_t) { CreateAt(w, u"Software\\Watched\\Child\\New"); }, false},
        NotifyCase{"new key below a child, subtree", true, kNotifyName,
                   [](SystemClient &w, uint64_t) { CreateAt(w, u"Software\\Watched\\Child\\New\\Deeper"); }, true},
        NotifyCase{
            "child deleted", false, kNotifyName,
            [](SystemClient &w, uint64_t r) { ASSERT_EQ(w.DeleteTree(r, u"Software\\Watched\\Child"), Status::Ok); },
            true},
        NotifyCase{"value deleted", false, kNotifyLastSet,
                   [](SystemClient &w, uint64_t) { DeleteAt(w, u"Software\\Watched", u"Present", Status::Ok); }, true},
        NotifyCase{"absent value deleted", false, kNotifyLastSet,
                   [](SystemClient &w, uint64_t) { DeleteAt(w, u"Software\\Watched", u"Absent", Status::NotFound); },
                   false},
        NotifyCase{"sibling changed", true, kBoth,
                   [](SystemClient &w, uint64_t) { SetAt(w, u"Software\\Sibling", u"V"); }, false},
        NotifyCase{"parent changed", true, kBoth, [](SystemClient &w, uint64_t) { SetAt(w, u"Software", u"V"); },
                   false},
        NotifyCase{"watched key deleted, whatever the filter", false, kNotifyLastSet,
                   [](SystemClient &w, uint64_t r) { ASSERT_EQ(w.DeleteTree(r, u"Software\\Watched"), Status::Ok); },
                   true},
        NotifyCase{"watched key deleted with its parent", false, kNotifyName,
                   [](SystemClient &w, uint64_t r) { ASSERT_EQ(w.DeleteTree(r, u"Software"), Status::Ok); }, true}),
    [](const ::testing::TestParamInfo<NotifyCase> &param) {
        std::string name = param.param.what;
        for (char &c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST_F(SystemRegistry, NotificationFiresOnceThenWantsReArming)
{
    uint64_t watched = Key(u"Software\\Once");
    UniqueFd event = NewEventfd();
    ASSERT_EQ(client->NotifyChange(watched, true, kBoth, event.Get()), Status::Ok);
    Set(watched, u"A", 1);
    Set(watched, u"B", 2);
    EXPECT_TRUE(Signalled(event));
    Set(watched, u"C", 3);
    EXPECT_FALSE(Signalled(event));

    ASSERT_EQ(client->NotifyChange(watched, true, kBoth, event.Get()), Status::Ok);
    Set(watched, u"D", 4);
    EXPECT_TRUE(Signalled(event));
}

TEST_F(SystemRegistry, DeletedKeySignalsAndRefusesTheNextRegistration)
{
    uint64_t watched = Key(u"Software\\Doomed");
    UniqueFd event = NewEventfd();
    ASSERT_EQ(client->NotifyChange(watched, true, kBoth, event.Get()), Status::Ok);
    std::unique_ptr<SystemClient> other = NewClient();
    ASSERT_EQ(other->DeleteTree(kCurrentUser, u"Software\\Doomed"), Status::Ok);
    EXPECT_TRUE(Signalled(event));
    EXPECT_EQ(client->NotifyChange(watched, true, kBoth, event.Get()), Status::KeyDeleted);
    // Even once a key of that path exists again: the handle's key stays the deleted one.
    Key(u"Software\\Doomed");
    EXPECT_EQ(client->NotifyChange(watched, true, kBoth, event.Get()), Status::KeyDeleted);
}

TEST_F(SystemRegistry, ClosingTheKeyHandleSignalsAndEndsItsRegistration)
{
    uint64_t watched = Key(u"Software\\Closed");
    uint64_t writer = Key(u"Software\\Closed");
    UniqueFd event = NewEventfd();
    ASSERT_EQ(client->NotifyChange(watched, true, kBoth, event.Get()), Status::Ok);
    ASSERT_EQ(client->CloseKey(watched), Status::Ok);
    EXPECT_TRUE(Signalled(event));
    Set(writer, u"After", 1);
    EXPECT_FALSE(Signalled(event));
}

TEST_F(SystemRegistry, RegistrationOfAThreadEndsWithItUnlessThreadAgnostic)
{
    uint64_t watched = Key(u"Software\\Threads");
    UniqueFd bound = NewEventfd();
    UniqueFd agnostic = NewEventfd();
    std::thread([&] {
        EXPECT_EQ(client->NotifyChange(watched, true, kBoth, bound.Get()), Status::Ok);
        EXPECT_EQ(client->NotifyChange(watched, true, kBoth | kNotifyThreadAgnostic, agnostic.Get()), Status::Ok);
    }).join();
    EXPECT_TRUE(Signalled(bound, kSignalLimit));
    // The thread's end has been served before this round trip; only the agnostic one is left.
    EXPECT_EQ(client->QueryValue(watched, u"Absent").status, Status::NotFound);
    EXPECT_FALSE(Signalled(agnostic));
    Set(watched, u"V", 1);
    EXPECT_TRUE(Signalled(agnostic));
    EXPECT_FALSE(Signalled(bound));
}

TEST_F(SystemRegistry, RegistrationRefusesUnknownFiltersAndDescriptorsThatAreNoEventfd)
{
    uint64_t watched = Key(u"Software\\Filters");
    UniqueFd event = NewEventfd();
    EXPECT_EQ(client->NotifyChange(watched, false, 0x20, event.Get()), Status::InvalidParameter);
    EXPECT_EQ(client->NotifyChange(watched, false, kNotifyThreadAgnostic, event.Get()), Status::InvalidParameter);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    UniqueFd reading(pipe[0]);
    UniqueFd writing(pipe[1]);
    EXPECT_EQ(client->NotifyChange(watched, false, kBoth, writing.Get()), Status::InvalidParameter);
    EXPECT_EQ(client->NotifyChange(watched, false, kNotifyAttributes | kNotifySecurity, event.Get()), Status::Ok);
}

TEST_F(SystemRegistry, TheDriversOwnWritesReachWatchers)
{
    uint64_t services = Key(u"SYSTEM\\CurrentControlSet\\Services\\VexloThunderboltDriver", kAll, kLocalMachine);
    UniqueFd event = NewEventfd();
    ASSERT_EQ(client->NotifyChange(services, true, kNotifyLastSet, event.Get()), Status::Ok);

    Client device = host->Connect();
    auto paths = device.EnumerateInterfaces(kAudioInterface);
    ASSERT_TRUE(paths && !paths->empty());
    auto handle = device.CreateHandle(paths->front(), 3);
    ASSERT_TRUE(handle && handle->status == STATUS_SUCCESS);
    SETTINGS_RECORD settings{1, 5, 3, 1};
    auto applied = device.DeviceIoControl(handle->handle, IOCTL_SET_SETTINGS, &settings, sizeof(settings), nullptr, 0);
    ASSERT_TRUE(applied);
    ASSERT_EQ(applied->status, STATUS_SUCCESS);
    EXPECT_TRUE(Signalled(event, kSignalLimit));
}

TEST_F(SystemRegistry, EndOfTheConnectionClosesItsKeysAndEndsItsRegistrations)
{
    UniqueFd event = NewEventfd();
    {
        std::unique_ptr<SystemClient> leaving = NewClient();
        SystemClient::KeyOpened key = leaving->CreateKey(kCurrentUser, u"Software\\Leaving", kAll);
        ASSERT_EQ(key.status, Status::Ok);
        ASSERT_EQ(leaving->NotifyChange(key.key, true, kBoth | kNotifyThreadAgnostic, event.Get()), Status::Ok);
    }
    EXPECT_TRUE(Signalled(event, kSignalLimit));
}

TEST_F(SystemRegistry, HandlesOfAConnectionThatBrokeAreRevokedAndNewOnesWork)
{
    uint64_t key = Key(u"Software\\Survives");
    Set(key, u"V", 5);
    ASSERT_TRUE(host->Terminate());
    EXPECT_EQ(client->QueryValue(key, u"V").status, Status::HandleRevoked);
    EXPECT_EQ(client->OpenKey(kCurrentUser, u"Software\\Survives", kRead).status, Status::HostUnreachable);
    EXPECT_NE(SystemClient::LastFailure().find("vexlo-devhost start"), std::string::npos)
        << SystemClient::LastFailure();

    host = std::make_unique<HostProcess>(root);
    ASSERT_TRUE(host->Started()) << host->StartResult().err;
    EXPECT_EQ(client->QueryValue(key, u"V").status, Status::HandleRevoked);
    SystemClient::KeyOpened reopened = client->OpenKey(kCurrentUser, u"Software\\Survives", kRead);
    ASSERT_EQ(reopened.status, Status::Ok);
    EXPECT_EQ(client->QueryValue(reopened.key, u"V").data, Dword(5));
}

} // namespace
} // namespace devhost::test
