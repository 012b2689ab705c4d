#include "TestSupport.h"

#include <registry/Store.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace registry {
namespace {

using test::Bytes;
using test::TempFolder;

constexpr KeyId kMachine = Store::RootKey(Hive::LocalMachine);
constexpr KeyId kUser = Store::RootKey(Hive::CurrentUser);

// Keeps what it is told; `during` runs inside each notification, to show what the observer may do.
class RecordingObserver final : public ChangeObserver {
public:
    void Changed(const Change &change) override
    {
        changes.push_back(change);
        if (during) {
            during();
        }
    }

    std::vector<Change> changes;
    std::function<void()> during;
};

class StoreObserver : public ::testing::Test {
protected:
    StoreObserver() { store_.SetObserver(&observer_); }
    ~StoreObserver() override { store_.SetObserver(nullptr); }

    KeyId Create(std::u16string_view path, KeyId base = kMachine)
    {
        const Result<CreatedKey> created = store_.CreateKey(base, path);
        EXPECT_EQ(created.status(), Status::Ok);
        return created->key;
    }

    // The one change the last call made; fails the test when it made none or several.
    Change Only()
    {
        EXPECT_EQ(observer_.changes.size(), 1u);
        Change change = observer_.changes.empty() ? Change{} : observer_.changes.back();
        observer_.changes.clear();
        return change;
    }

    TempFolder folder_;
    Store store_{folder_.root()};
    RecordingObserver observer_;
};

TEST_F(StoreObserver, NewKeysChangeTheSubkeysOfTheDeepestKeyThatExisted)
{
    const KeyId a = Create(u"A");
    EXPECT_EQ(Only().key, kMachine);

    Create(u"A\\B\\C\\D");
    const Change change = Only();
    EXPECT_EQ(change.kind, ChangeKind::Subkeys);
    EXPECT_EQ(change.key, a);
    EXPECT_EQ(change.ancestors, std::vector<KeyId>{kMachine});
    EXPECT_TRUE(change.deleted.empty());

    Create(u"Software", kUser);
    EXPECT_EQ(Only().ancestors, std::vector<KeyId>{});
}

TEST_F(StoreObserver, ValueWritesChangeTheirKeyWithItsAncestorsNearestFirst)
{
    const KeyId b = Create(u"A\\B");
    const KeyId a = *store_.OpenKey(kMachine, u"A");
    observer_.changes.clear();

    ASSERT_EQ(store_.SetValue(b, u"V", ValueType::Dword, Bytes({1, 0, 0, 0})), Status::Ok);
    Change change = Only();
    EXPECT_EQ(change.kind, ChangeKind::Values);
    EXPECT_EQ(change.key, b);
    EXPECT_EQ(change.ancestors, (std::vector<KeyId>{a, kMachine}));

    ASSERT_EQ(store_.DeleteValue(b, u"v"), Status::Ok);
    change = Only();
    EXPECT_EQ(change.kind, ChangeKind::Values);
    EXPECT_EQ(change.key, b);
}

TEST_F(StoreObserver, DeletionChangesTheParentAndNamesEveryKeyRemoved)
{
    const KeyId top = Create(u"Top");
    const KeyId tree = Create(u"Top\\Tree");
    const KeyId left = Create(u"Top\\Tree\\Left");
    const KeyId deep = Create(u"Top\\Tree\\Right\\Deep");
    const KeyId right = *store_.OpenKey(tree, u"Right");
    observer_.changes.clear();

    ASSERT_EQ(store_.DeleteKey(tree, u"Left"), Status::Ok);
    Change change = Only();
    EXPECT_EQ(change.kind, ChangeKind::Subkeys);
    EXPECT_EQ(change.key, tree);
    EXPECT_EQ(change.ancestors, (std::vector<KeyId>{top, kMachine}));
    EXPECT_EQ(change.deleted, std::vector<KeyId>{left});

    ASSERT_EQ(store_.DeleteTree(kMachine, u"Top\\Tree"), Status::Ok);
    change = Only();
    EXPECT_EQ(change.key, top);
    std::sort(change.deleted.begin(), change.deleted.end());
    EXPECT_EQ(change.deleted, (std::vector<KeyId>{tree, right, deep}));
}

TEST_F(StoreObserver, WritesThatChangeNothingTellNothing)
{
    const KeyId key = Create(u"Parent\\Child");
    observer_.changes.clear();

    const std::vector<std::function<void()>> unchanged = {
        [&] { EXPECT_EQ(store_.CreateKey(kMachine, u"parent\\child")->disposition, Disposition::OpenedExisting); },
        [&] { EXPECT_EQ(store_.DeleteValue(key, u"Absent"), Status::NotFound); },
        [&] { EXPECT_EQ(store_.DeleteKey(kMachine, u"Parent"), Status::HasSubkeys); },
        [&] { EXPECT_EQ(store_.DeleteTree(kMachine, u""), Status::AccessDenied); },
        [&] { EXPECT_EQ(store_.DeleteTree(kMachine, u"Absent"), Status::NotFound); },
        [&] { EXPECT_EQ(store_.SetValue(key, std::u16string(1, u'\0'), ValueType::Dword, {}), Status::InvalidName); },
        [&] { EXPECT_EQ(store_.QueryValue(key, u"Absent").status(), Status::NotFound); },
        [&] { EXPECT_EQ(store_.EnumerateSubkeys(key).status(), Status::Ok); },
    };
    for (std::size_t i = 0; i < unchanged.size(); ++i) {
        unchanged[i]();
        EXPECT_TRUE(observer_.changes.empty()) << "call " << i;
        observer_.changes.clear();
    }
}

TEST_F(StoreObserver, ObserverMayCallTheStoreWhileItIsTold)
{
    const KeyId key = Create(u"Reentrant");
    observer_.changes.clear();
    bool seen = false;
    observer_.during = [&] { seen = store_.QueryValue(key, u"V").ok(); };

    ASSERT_EQ(store_.SetValue(key, u"V", ValueType::Dword, Bytes({1, 0, 0, 0})), Status::Ok);
    EXPECT_TRUE(seen);
}

TEST_F(StoreObserver, AnotherStoreOnTheSameRootTellsItsOwnObservers)
{
    Store other(folder_.root());
    const Result<CreatedKey> created = other.CreateKey(kMachine, u"Elsewhere");
    ASSERT_EQ(created.status(), Status::Ok);
    EXPECT_TRUE(observer_.changes.empty());

    store_.SetObserver(nullptr);
    Create(u"Unobserved");
    EXPECT_TRUE(observer_.changes.empty());
}

} // namespace
} // namespace registry
