// The framework object model: typed contexts, parent and child cleanup, references and the
// kernel stop on a bad handle.
#include "TestDriver.h"

#include <wdf.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Two context types of the same layout: lookup must go by the declared type, not the size.
struct BankContext {
    ULONG values[6];
};
struct StreamContext {
    ULONG values[6];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(BankContext, GetBankContext)
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(StreamContext, GetStreamContext)

// Objects of the tree tests carry their name, so their callbacks can say who they are.
struct NameContext {
    char name[16];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(NameContext, GetNameContext)

Journal *objectJournal;

void RecordCleanup(WDFOBJECT Object)
{
    objectJournal->Add(std::string("cleanup ") + GetNameContext(Object)->name);
}

void RecordDestroy(WDFOBJECT Object)
{
    // The context is still there while the destroy callback runs.
    objectJournal->Add(std::string("destroy ") + GetNameContext(Object)->name);
}

enum class Kind { Collection, SpinLock };

WDFOBJECT CreateNamed(const char *name, WDFOBJECT parent, Kind kind = Kind::Collection)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, NameContext);
    attributes.ParentObject = parent;
    attributes.EvtCleanupCallback = RecordCleanup;
    attributes.EvtDestroyCallback = RecordDestroy;
    WDFOBJECT object = nullptr;
    NTSTATUS status;
    if (kind == Kind::Collection) {
        status = WdfCollectionCreate(&attributes, reinterpret_cast<WDFCOLLECTION *>(&object));
    } else {
        status = WdfSpinLockCreate(&attributes, reinterpret_cast<WDFSPINLOCK *>(&object));
    }
    EXPECT_EQ(status, STATUS_SUCCESS);
    std::strncpy(GetNameContext(object)->name, name, sizeof(NameContext::name) - 1);
    return object;
}

class FrameworkObjects : public DriverTest {
protected:
    void SetUp() override
    {
        objectJournal = &journal;
        ASSERT_NO_FATAL_FAILURE(Load());
    }
};

using FrameworkObjectsDeathTest = FrameworkObjects;

struct ContextCase {
    const char *name;
    size_t sizeOverride;
};

TEST_F(FrameworkObjects, TypedContextIsZeroedAndFoundOnlyByItsDeclaredType)
{
    const ContextCase cases[] = {
        {"declared size", 0},
        {"larger size override", 512},
    };
    for (const ContextCase &c : cases) {
        SCOPED_TRACE(c.name);
        size_t size = std::max(sizeof(BankContext), c.sizeOverride);
        // Leave a dirty block of the context's size for the allocator to hand out again.
        void *dirty = ::operator new (size, std::align_val_t{16});
        std::memset(dirty, 0xA5, size);
        ::operator delete (dirty, std::align_val_t{16});

        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, BankContext);
        attributes.ContextSizeOverride = c.sizeOverride;
        WDFCOLLECTION collection;
        ASSERT_EQ(WdfCollectionCreate(&attributes, &collection), STATUS_SUCCESS);

        auto *bytes = reinterpret_cast<const UCHAR *>(GetBankContext(collection));
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 16, 0u);
        EXPECT_TRUE(std::all_of(bytes, bytes + size, [](UCHAR b) { return b == 0; }));
        EXPECT_EQ(GetBankContext(collection), GetBankContext(collection));
        EXPECT_EQ(GetStreamContext(collection), nullptr);
        WdfObjectDelete(collection);
    }
}

TEST_F(FrameworkObjects, DeletingAParentCleansUpEveryDescendantBeforeItsParent)
{
    //   root ── a
    //        └─ b ── c
    //             └─ d
    WDFOBJECT root = CreateNamed("root", nullptr);
    CreateNamed("a", root, Kind::SpinLock);
    WDFOBJECT b = CreateNamed("b", root);
    CreateNamed("c", b, Kind::SpinLock);
    CreateNamed("d", b);

    WdfObjectDelete(root);

    const std::pair<const char *, const char *> childAndParent[] = {
        {"a", "root"}, {"b", "root"}, {"c", "b"}, {"d", "b"}};
    for (const auto &[child, parent] : childAndParent) {
        SCOPED_TRACE(child);
        EXPECT_LT(journal.IndexOf(std::string("cleanup ") + child), journal.IndexOf(std::string("cleanup ") + parent));
        EXPECT_LT(journal.IndexOf(std::string("cleanup ") + child), journal.IndexOf(std::string("destroy ") + child));
    }
    EXPECT_EQ(journal.Entries().size(), 10u) << "one cleanup and one destroy for each of five objects";
}

TEST_F(FrameworkObjects, ChildDeletedBeforeItsParentIsCleanedUpOnce)
{
    WDFOBJECT root = CreateNamed("root", nullptr);
    WDFOBJECT child = CreateNamed("child", root);

    WdfObjectDelete(child);
    WdfObjectDelete(root);

    EXPECT_EQ(journal.Count("cleanup child"), 1u);
    EXPECT_EQ(journal.Count("destroy child"), 1u);
    EXPECT_LT(journal.IndexOf("destroy child"), journal.IndexOf("cleanup root"));
}

TEST_F(FrameworkObjects, ReferenceDefersDestroyButNotCleanup)
{
    WDFOBJECT parent = CreateNamed("parent", nullptr);
    WDFOBJECT held = CreateNamed("held", parent);
    WdfObjectReference(held);
    WdfObjectReference(held);

    WdfObjectDelete(parent);
    EXPECT_TRUE(journal.Contains("cleanup held"));
    EXPECT_TRUE(journal.Contains("destroy parent"));
    EXPECT_FALSE(journal.Contains("destroy held"));
    // A referenced object stays usable after its deletion.
    EXPECT_EQ(WdfCollectionGetCount(static_cast<WDFCOLLECTION>(held)), 0u);

    WdfObjectDereference(held);
    EXPECT_FALSE(journal.Contains("destroy held"));
    WdfObjectDereference(held);
    EXPECT_EQ(journal.Count("destroy held"), 1u);
}

TEST_F(FrameworkObjects, DriverUnloadCleansUpObjectsLeftToIt)
{
    CreateNamed("left", nullptr);
    driver.reset();
    EXPECT_LT(journal.IndexOf("cleanup left"), journal.IndexOf("destroy left"));
}

TEST_F(FrameworkObjectsDeathTest, HandleOfTheWrongTypeStopsTheKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WDFCOLLECTION collection;
    ASSERT_EQ(WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &collection), STATUS_SUCCESS);
    EXPECT_DEATH(WdfSpinLockAcquire(reinterpret_cast<WDFSPINLOCK>(collection)),
                 "kernel stop: handle .* is a WDFCOLLECTION, not a WDFSPINLOCK");
    WdfObjectDelete(collection);
}

// A stale handle is recognised without reading the freed object, which the address sanitizer
// would report as a use after free instead of the kernel stopping.
TEST_F(FrameworkObjectsDeathTest, StaleHandleStopsTheKernel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WDFCOLLECTION stale;
    ASSERT_EQ(WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &stale), STATUS_SUCCESS);
    WdfObjectDelete(stale);
    EXPECT_DEATH(WdfCollectionGetCount(stale), "kernel stop: invalid framework handle");
}

} // namespace
