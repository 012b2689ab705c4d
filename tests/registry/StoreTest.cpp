#include <registry/Store.h>

#include "TestSupport.h"

#include <registry/Names.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace registry {
namespace {

using test::Bytes;
using test::TempFolder;
using test::Utf16Bytes;

constexpr KeyId kMachine = Store::RootKey(Hive::LocalMachine);
constexpr KeyId kUser = Store::RootKey(Hive::CurrentUser);

std::u16string Repeated(char16_t unit, std::size_t count)
{
    return std::u16string(count, unit);
}

std::u16string ThreadValueName(int thread, int index)
{
    const std::string name = "T" + std::to_string(thread) + "-" + std::to_string(index);
    return {name.begin(), name.end()};
}

class RegistryStore : public ::testing::Test {
protected:
    // Creates `path` below HKLM, failing the test when it cannot.
    KeyId Create(std::u16string_view path)
    {
        const Result<CreatedKey> created = store_.CreateKey(kMachine, path);
        EXPECT_EQ(created.status(), Status::Ok) << "creating a key of length " << path.size();
        return created->key;
    }

    std::vector<std::u16string> Subkeys(KeyId key)
    {
        const Result<std::vector<std::u16string>> names = store_.EnumerateSubkeys(key);
        EXPECT_EQ(names.status(), Status::Ok);
        return *names;
    }

    TempFolder folder_;
    Store store_{folder_.root()};
};

struct TypedValue {
    std::u16string name;
    ValueType type;
    std::vector<std::byte> data;
};

std::vector<TypedValue> ValuesOfEveryType()
{
    std::vector<std::byte> large(1 << 20);
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<std::byte>(i * 7 + (i >> 12));
    }
    return {
        {u"", ValueType::Sz, Utf16Bytes(std::u16string(u"default\0", 8))},
        {u"None", ValueType::None, {}},
        {u"NoneWithData", ValueType::None, Bytes({0xDE, 0xAD})},
        {u"Text", ValueType::Sz, Utf16Bytes(std::u16string(u"Vexlo \u00C4\u03A3\0", 9))},
        {u"TextWithoutTerminator", ValueType::Sz, Utf16Bytes(u"no end")},
        {u"OddLengthText", ValueType::Sz, Bytes({0x41, 0x00, 0x42})},
        {u"Expandable", ValueType::ExpandSz, Utf16Bytes(std::u16string(u"%SystemRoot%\\x\0", 15))},
        {u"Binary", ValueType::Binary, Bytes({0x00, 0xFF, 0x00, 0x80, 0x7F, 0x00})},
        {u"EmptyBinary", ValueType::Binary, {}},
        {u"LargeBinary", ValueType::Binary, large},
        {u"Dword", ValueType::Dword, Bytes({0x78, 0x56, 0x34, 0x12})},
        {u"BigEndianDword", ValueType::DwordBigEndian, Bytes({0x12, 0x34, 0x56, 0x78})},
        {u"Strings", ValueType::MultiSz, Utf16Bytes(std::u16string(u"one\0two\0\0", 9))},
        {u"Qword", ValueType::Qword, Bytes({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01})},
        {u"UnknownType", static_cast<ValueType>(0xFFFFFFFFu), Bytes({0x01})},
    };
}

TEST_F(RegistryStore, RoundTripsValuesOfEveryTypeByteExact)
{
    const KeyId key = Create(u"SYSTEM\\CurrentControlSet\\Services\\VexloThunderboltDriver\\Parameters");
    const std::vector<TypedValue> values = ValuesOfEveryType();
    for (const TypedValue &value : values) {
        ASSERT_EQ(store_.SetValue(key, value.name, value.type, value.data), Status::Ok);
    }
    for (const TypedValue &value : values) {
        const Result<Value> read = store_.QueryValue(key, value.name);
        ASSERT_EQ(read.status(), Status::Ok);
        EXPECT_EQ(read->type, value.type);
        EXPECT_EQ(read->data, value.data) << "value of " << value.data.size() << " bytes";
    }
    const Result<std::vector<NamedValue>> listed = store_.EnumerateValues(key);
    ASSERT_EQ(listed.status(), Status::Ok);
    ASSERT_EQ(listed->size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ((*listed)[i].name, values[i].name);
        EXPECT_EQ((*listed)[i].type, values[i].type);
        EXPECT_EQ((*listed)[i].data, values[i].data);
    }
}

TEST_F(RegistryStore, OverwritingReplacesTypeAndDataInPlace)
{
    const KeyId key = Create(u"Settings");
    ASSERT_EQ(store_.SetValue(key, u"First", ValueType::Dword, Bytes({1, 0, 0, 0})), Status::Ok);
    ASSERT_EQ(store_.SetValue(key, u"Second", ValueType::Dword, Bytes({2, 0, 0, 0})), Status::Ok);
    ASSERT_EQ(store_.SetValue(key, u"FIRST", ValueType::Binary, Bytes({9})), Status::Ok);

    const Result<std::vector<NamedValue>> listed = store_.EnumerateValues(key);
    ASSERT_EQ(listed.status(), Status::Ok);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, u"First"); // first spelling, first place
    EXPECT_EQ((*listed)[0].type, ValueType::Binary);
    EXPECT_EQ((*listed)[0].data, Bytes({9}));
    EXPECT_EQ((*listed)[1].name, u"Second");
}

TEST_F(RegistryStore, FindsKeysAndValuesWhateverTheCaseAndKeepsTheCreatorsSpelling)
{
    const struct {
        std::u16string created;
        std::u16string other;
    } cases[] = {
        {u"Parameters", u"pARAMETERS"},
        {u"\u00C4\u00D6\u00DC", u"\u00E4\u00F6\u00FC"},                                     // ÄÖÜ, äöü
        {u"\u039F\u03B4\u03CC\u03C2", u"\u039F\u0394\u038C\u03A3"},                         // Οδός, ΟΔΌΣ
        {u"\u0416\u0443\u0440\u043D\u0430\u043B", u"\u0436\u0423\u0420\u041D\u0410\u041B"}, // Журнал, жУРНАЛ
    };
    for (const auto &c : cases) {
        const KeyId parent = Create(u"Case");
        const Result<CreatedKey> created = store_.CreateKey(parent, c.created);
        ASSERT_EQ(created.status(), Status::Ok);
        const Result<KeyId> opened = store_.OpenKey(parent, c.other);
        ASSERT_EQ(opened.status(), Status::Ok);
        EXPECT_EQ(*opened, created->key);
        const Result<CreatedKey> again = store_.CreateKey(parent, c.other);
        ASSERT_EQ(again.status(), Status::Ok);
        EXPECT_EQ(again->key, created->key);
        EXPECT_EQ(again->disposition, Disposition::OpenedExisting);
        EXPECT_EQ(Subkeys(parent), std::vector<std::u16string>{c.created});

        ASSERT_EQ(store_.SetValue(created->key, c.created, ValueType::Dword, Bytes({1, 0, 0, 0})), Status::Ok);
        ASSERT_EQ(store_.SetValue(created->key, c.other, ValueType::Dword, Bytes({2, 0, 0, 0})), Status::Ok);
        const Result<Value> read = store_.QueryValue(created->key, c.other);
        ASSERT_EQ(read.status(), Status::Ok);
        EXPECT_EQ(read->data, Bytes({2, 0, 0, 0}));
        const Result<std::vector<NamedValue>> listed = store_.EnumerateValues(created->key);
        ASSERT_EQ(listed.status(), Status::Ok);
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ(listed->front().name, c.created);
        EXPECT_EQ(store_.DeleteValue(created->key, c.other), Status::Ok);

        ASSERT_EQ(store_.DeleteTree(kMachine, u"Case"), Status::Ok);
    }
}

TEST_F(RegistryStore, KeepsNamesApartThatOnlyLookAlike)
{
    const struct {
        std::u16string one;
        std::u16string other;
    } cases[] = {
        {u"\u00DF", u"SS"},                 // ß
        {u"A", u"\u00C4"},                  // A, Ä
        {u"I", u"\u0130"},                  // I, İ
        {u"\xD801\xDC00", u"\xD801\xDC28"}, // a letter beyond the BMP and its lower case
    };
    for (const auto &c : cases) {
        const Result<CreatedKey> one = store_.CreateKey(kMachine, c.one);
        const Result<CreatedKey> other = store_.CreateKey(kMachine, c.other);
        ASSERT_EQ(one.status(), Status::Ok);
        ASSERT_EQ(other.status(), Status::Ok);
        EXPECT_EQ(other->disposition, Disposition::CreatedNew);
        EXPECT_NE(one->key, other->key);
    }
    EXPECT_EQ(Subkeys(kMachine).size(), 2 * std::size(cases));
}

TEST_F(RegistryStore, CreatesMissingParentsAndSaysWhetherTheKeyIsNew)
{
    const Result<CreatedKey> first = store_.CreateKey(kMachine, u"A\\B\\C");
    ASSERT_EQ(first.status(), Status::Ok);
    EXPECT_EQ(first->disposition, Disposition::CreatedNew);
    EXPECT_TRUE(store_.KeyExists(kMachine, u"A\\B"));

    const Result<CreatedKey> second = store_.CreateKey(kMachine, u"A\\B\\C");
    ASSERT_EQ(second.status(), Status::Ok);
    EXPECT_EQ(second->disposition, Disposition::OpenedExisting);
    EXPECT_EQ(second->key, first->key);

    const Result<KeyId> parent = store_.OpenKey(kMachine, u"A\\B");
    ASSERT_EQ(parent.status(), Status::Ok);
    const Result<CreatedKey> relative = store_.CreateKey(*parent, u"C");
    ASSERT_EQ(relative.status(), Status::Ok);
    EXPECT_EQ(relative->key, first->key);

    const Result<CreatedKey> itself = store_.CreateKey(first->key, u"");
    ASSERT_EQ(itself.status(), Status::Ok);
    EXPECT_EQ(itself->key, first->key);
    EXPECT_EQ(itself->disposition, Disposition::OpenedExisting);
}

TEST_F(RegistryStore, OpeningAnAbsentKeyFailsAndCreatesNothing)
{
    EXPECT_EQ(store_.OpenKey(kMachine, u"Missing\\Key").status(), Status::NotFound);
    EXPECT_FALSE(store_.KeyExists(kMachine, u"Missing\\Key"));
    EXPECT_FALSE(store_.KeyExists(kMachine, u"Missing"));
    EXPECT_TRUE(Subkeys(kMachine).empty());
}

TEST_F(RegistryStore, KeepsTheHivesApart)
{
    const KeyId machine = Create(u"Software\\Vexlo");
    ASSERT_EQ(store_.SetValue(machine, u"Where", ValueType::Binary, Bytes("machine")), Status::Ok);
    EXPECT_FALSE(store_.KeyExists(kUser, u"Software\\Vexlo"));

    const Result<CreatedKey> user = store_.CreateKey(kUser, u"Software\\Vexlo");
    ASSERT_EQ(user.status(), Status::Ok);
    EXPECT_EQ(user->disposition, Disposition::CreatedNew);
    EXPECT_EQ(store_.QueryValue(user->key, u"Where").status(), Status::NotFound);
}

TEST_F(RegistryStore, RefusesInvalidPathsAndCreatesNothing)
{
    const std::u16string cases[] = {
        u"\\",
        u"\\Leading",
        u"Trailing\\",
        u"Empty\\\\Component",
        Repeated(u'k', kMaxKeyNameLength + 1),
        u"Fine\\" + Repeated(u'k', kMaxKeyNameLength + 1),
        std::u16string(u"Nul\0Inside", 10),
    };
    for (const std::u16string &path : cases) {
        EXPECT_EQ(store_.CreateKey(kMachine, path).status(), Status::InvalidName) << "length " << path.size();
        EXPECT_EQ(store_.OpenKey(kMachine, path).status(), Status::InvalidName);
        EXPECT_EQ(store_.DeleteKey(kMachine, path), Status::InvalidName);
        EXPECT_EQ(store_.DeleteTree(kMachine, path), Status::InvalidName);
    }
    EXPECT_TRUE(Subkeys(kMachine).empty());
    EXPECT_TRUE(store_.CreateKey(kMachine, Repeated(u'k', kMaxKeyNameLength)).ok());
}

TEST_F(RegistryStore, RefusesInvalidValueNamesAndStoresNothing)
{
    const KeyId key = Create(u"Values");
    const std::u16string cases[] = {
        std::u16string(u"Nul\0Inside", 10),
        Repeated(u'v', kMaxValueNameLength + 1),
    };
    for (const std::u16string &name : cases) {
        EXPECT_EQ(store_.SetValue(key, name, ValueType::Dword, Bytes({1, 0, 0, 0})), Status::InvalidName);
        EXPECT_EQ(store_.QueryValue(key, name).status(), Status::InvalidName);
        EXPECT_EQ(store_.DeleteValue(key, name), Status::InvalidName);
    }
    const Result<std::vector<NamedValue>> listed = store_.EnumerateValues(key);
    ASSERT_EQ(listed.status(), Status::Ok);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(store_.SetValue(key, Repeated(u'v', kMaxValueNameLength), ValueType::None, {}), Status::Ok);
}

TEST_F(RegistryStore, ValueNameWithBackslashStaysAValueOfItsKey)
{
    const KeyId key = Create(u"Device\\SN-1");
    ASSERT_EQ(store_.SetValue(key, u"..\\..\\Other", ValueType::Binary, Bytes("x")), Status::Ok);
    EXPECT_EQ(store_.QueryValue(key, u"..\\..\\Other").status(), Status::Ok);
    EXPECT_EQ(Subkeys(kMachine), std::vector<std::u16string>{u"Device"});
    EXPECT_TRUE(Subkeys(key).empty());
}

TEST_F(RegistryStore, EnumeratesSubkeysByFoldedName)
{
    const KeyId key = Create(u"Order");
    for (const std::u16string_view name : {u"beta", u"GAMMA", u"Alpha", u"delta", u"\u00C4rger", u"zulu"}) {
        ASSERT_TRUE(store_.CreateKey(key, name).ok());
    }
    EXPECT_EQ(Subkeys(key),
              (std::vector<std::u16string>{u"Alpha", u"beta", u"delta", u"GAMMA", u"zulu", u"\u00C4rger"}));
}

TEST_F(RegistryStore, DeleteKeyRefusesAKeyWithSubkeys)
{
    Create(u"Parent\\Child");
    EXPECT_EQ(store_.DeleteKey(kMachine, u"Parent"), Status::HasSubkeys);
    EXPECT_TRUE(store_.KeyExists(kMachine, u"Parent\\Child"));
}

TEST_F(RegistryStore, DeleteKeyRemovesTheKeyWithItsValues)
{
    const KeyId leaf = Create(u"Parent\\Leaf");
    ASSERT_EQ(store_.SetValue(leaf, u"Kept?", ValueType::Dword, Bytes({1, 0, 0, 0})), Status::Ok);
    ASSERT_EQ(store_.DeleteKey(kMachine, u"PARENT\\leaf"), Status::Ok);
    EXPECT_FALSE(store_.KeyExists(kMachine, u"Parent\\Leaf"));
    EXPECT_TRUE(store_.KeyExists(kMachine, u"Parent"));

    const KeyId again = Create(u"Parent\\Leaf");
    EXPECT_EQ(store_.QueryValue(again, u"Kept?").status(), Status::NotFound);
    EXPECT_EQ(store_.DeleteKey(again, u""), Status::Ok);
    EXPECT_EQ(store_.DeleteKey(kMachine, u"Parent\\Leaf"), Status::NotFound);
}

TEST_F(RegistryStore, DeleteTreeRemovesEverythingBelowAndNothingBeside)
{
    const KeyId top = Create(u"Tree");
    const KeyId deep = Create(u"Tree\\A\\B\\C\\D");
    const KeyId sibling = Create(u"TreeSibling\\A");
    Create(u"Tree\\E");
    ASSERT_EQ(store_.SetValue(deep, u"V", ValueType::Dword, Bytes({1, 0, 0, 0})), Status::Ok);
    ASSERT_EQ(store_.SetValue(sibling, u"V", ValueType::Dword, Bytes({2, 0, 0, 0})), Status::Ok);

    ASSERT_EQ(store_.DeleteTree(kMachine, u"tree"), Status::Ok);
    EXPECT_FALSE(store_.KeyExists(top));
    EXPECT_FALSE(store_.KeyExists(deep));
    EXPECT_EQ(store_.QueryValue(deep, u"V").status(), Status::KeyDeleted);
    EXPECT_EQ(Subkeys(kMachine), std::vector<std::u16string>{u"TreeSibling"});
    EXPECT_EQ(store_.QueryValue(sibling, u"V").status(), Status::Ok);
    EXPECT_EQ(store_.DeleteTree(kMachine, u"Tree"), Status::NotFound);
}

TEST_F(RegistryStore, NeverDeletesAHiveRoot)
{
    Create(u"Content");
    for (const KeyId root : {kMachine, kUser}) {
        EXPECT_EQ(store_.DeleteKey(root, u""), Status::AccessDenied);
        EXPECT_EQ(store_.DeleteTree(root, u""), Status::AccessDenied);
        EXPECT_TRUE(store_.KeyExists(root));
    }
    EXPECT_TRUE(store_.KeyExists(kMachine, u"Content"));
}

TEST_F(RegistryStore, DeletesValuesIncludingTheDefault)
{
    const KeyId key = Create(u"Values");
    ASSERT_EQ(store_.SetValue(key, u"", ValueType::Sz, Utf16Bytes(std::u16string(u"d\0", 2))), Status::Ok);
    ASSERT_EQ(store_.SetValue(key, u"Named", ValueType::Dword, Bytes({1, 0, 0, 0})), Status::Ok);
    EXPECT_EQ(store_.DeleteValue(key, u""), Status::Ok);
    EXPECT_EQ(store_.QueryValue(key, u"").status(), Status::NotFound);
    EXPECT_EQ(store_.DeleteValue(key, u""), Status::NotFound);
    EXPECT_EQ(store_.QueryValue(key, u"named").status(), Status::Ok);
}

TEST_F(RegistryStore, KeyDeletedElsewhereFailsEveryCallAndReachesNoOtherKey)
{
    const KeyId held = Create(u"Devices\\SN-1");
    Store other(folder_.root());
    ASSERT_EQ(other.DeleteTree(kMachine, u"Devices"), Status::Ok);
    const Result<CreatedKey> recreated = other.CreateKey(kMachine, u"Devices\\SN-1");
    ASSERT_EQ(recreated.status(), Status::Ok);
    ASSERT_NE(recreated->key, held);

    EXPECT_EQ(store_.SetValue(held, u"V", ValueType::Dword, Bytes({1, 0, 0, 0})), Status::KeyDeleted);
    EXPECT_EQ(store_.QueryValue(held, u"V").status(), Status::KeyDeleted);
    EXPECT_EQ(store_.DeleteValue(held, u"V"), Status::KeyDeleted);
    EXPECT_EQ(store_.EnumerateSubkeys(held).status(), Status::KeyDeleted);
    EXPECT_EQ(store_.EnumerateValues(held).status(), Status::KeyDeleted);
    EXPECT_EQ(store_.CreateKey(held, u"Sub").status(), Status::KeyDeleted);
    EXPECT_EQ(store_.OpenKey(held, u"").status(), Status::KeyDeleted);
    EXPECT_EQ(store_.DeleteKey(held, u""), Status::KeyDeleted);
    EXPECT_EQ(store_.DeleteTree(held, u""), Status::KeyDeleted);
    EXPECT_FALSE(store_.KeyExists(held));

    const Result<std::vector<NamedValue>> values = store_.EnumerateValues(recreated->key);
    ASSERT_EQ(values.status(), Status::Ok);
    EXPECT_TRUE(values->empty());
    EXPECT_TRUE(Subkeys(recreated->key).empty());
}

TEST(RegistryStoreRoot, CreatesTheRootFolderPrivateAndTheDatabaseInIt)
{
    const TempFolder folder;
    const std::filesystem::path root = folder.root() / "nested";
    const Store store(root);
    struct stat info {};
    ASSERT_EQ(stat(root.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::is_regular_file(root / kDatabaseFileName));
}

TEST(RegistryStoreRoot, ReopenedStoreFindsEverythingWrittenBefore)
{
    const TempFolder folder;
    KeyId parameters{};
    {
        Store store(folder.root());
        const Result<CreatedKey> key =
            store.CreateKey(kMachine, u"SYSTEM\\CurrentControlSet\\Services\\VexloThunderboltDriver\\Parameters\\SN-7");
        ASSERT_EQ(key.status(), Status::Ok);
        parameters = key->key;
        for (const TypedValue &value : ValuesOfEveryType()) {
            ASSERT_EQ(store.SetValue(parameters, value.name, value.type, value.data), Status::Ok);
        }
        ASSERT_TRUE(store.CreateKey(kUser, u"Software\\Vexlo\\Gone").ok());
        ASSERT_EQ(store.DeleteKey(kUser, u"Software\\Vexlo\\Gone"), Status::Ok);
    }
    Store store(folder.root());
    const Result<KeyId> reopened =
        store.OpenKey(kMachine, u"system\\currentcontrolset\\services\\vexlothunderboltdriver\\parameters\\sn-7");
    ASSERT_EQ(reopened.status(), Status::Ok);
    EXPECT_EQ(*reopened, parameters);
    for (const TypedValue &value : ValuesOfEveryType()) {
        const Result<Value> read = store.QueryValue(*reopened, value.name);
        ASSERT_EQ(read.status(), Status::Ok);
        EXPECT_EQ(read->type, value.type);
        EXPECT_EQ(read->data, value.data);
    }
    EXPECT_TRUE(store.KeyExists(kUser, u"Software\\Vexlo"));
    EXPECT_FALSE(store.KeyExists(kUser, u"Software\\Vexlo\\Gone"));
}

TEST(RegistryStoreThreads, WritersOnSharedAndSeparateStoresLoseNothing)
{
    const TempFolder folder;
    Store first(folder.root());
    Store second(folder.root());
    constexpr int kThreads = 4;
    constexpr int kValuesPerThread = 50;
    std::vector<Status> failures[kThreads];
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                Store &store = t % 2 == 0 ? first : second;
                for (int i = 0; i < kValuesPerThread; ++i) {
                    const Result<CreatedKey> key = store.CreateKey(kMachine, u"Shared");
                    const Status status = key.ok() ? store.SetValue(key->key, ThreadValueName(t, i), ValueType::Binary,
                                                                    test::Bytes(std::to_string(t * 1000 + i)))
                                                   : key.status();
                    if (status != Status::Ok) {
                        failures[t].push_back(status);
                    }
                }
            });
        }
    }
    for (const std::vector<Status> &failed : failures) {
        EXPECT_TRUE(failed.empty());
    }
    const Result<KeyId> shared = first.OpenKey(kMachine, u"Shared");
    ASSERT_EQ(shared.status(), Status::Ok);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kValuesPerThread; ++i) {
            const Result<Value> read = second.QueryValue(*shared, ThreadValueName(t, i));
            ASSERT_EQ(read.status(), Status::Ok);
            EXPECT_EQ(read->data, test::Bytes(std::to_string(t * 1000 + i)));
        }
    }
}

} // namespace
} // namespace registry
