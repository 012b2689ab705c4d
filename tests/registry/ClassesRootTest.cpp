#include <registry/ClassesRoot.h>

#include "TestSupport.h"

#include <registry/Path.h>
#include <registry/Store.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace registry {
namespace {

using Paths = std::vector<std::u16string>;

// A store with the given keys below each hive's classes key (which both hives have).
class ClassesWorld {
public:
    ClassesWorld(const Paths &machine, const Paths &user)
    {
        for (const auto &[hive, paths] :
             {std::pair{Hive::LocalMachine, &machine}, std::pair{Hive::CurrentUser, &user}}) {
            EXPECT_TRUE(store.CreateKey(Store::RootKey(hive), kClassesPath).ok());
            for (const std::u16string &path : *paths) {
                EXPECT_TRUE(store.CreateKey(Store::RootKey(hive), JoinKeyPath(kClassesPath, path)).ok());
            }
        }
    }

    // The key HKCR\path means in `hive`, when it exists there.
    std::optional<KeyId> In(Hive hive, std::u16string_view path)
    {
        const Result<KeyId> key = store.OpenKey(Store::RootKey(hive), JoinKeyPath(kClassesPath, path));
        return key.ok() ? std::optional(*key) : std::nullopt;
    }

    test::TempFolder folder;
    Store store{folder.root()};
};

TEST(RegistryClassesRoot, ReadsTheUsersKeyWhereItExistsElseTheMachines)
{
    const struct {
        Paths machine;
        Paths user;
        std::optional<Hive> seen;
    } cases[] = {
        {{u"Vexlo.Asio"}, {}, Hive::LocalMachine},
        {{}, {u"vexlo.asio"}, Hive::CurrentUser},
        {{u"Vexlo.Asio"}, {u"VEXLO.ASIO"}, Hive::CurrentUser},
        {{u"Other"}, {u"Other"}, std::nullopt},
    };
    for (const auto &c : cases) {
        ClassesWorld world(c.machine, c.user);
        const Result<KeyId> key = OpenClassesKey(world.store, u"Vexlo.Asio");
        if (c.seen) {
            ASSERT_EQ(key.status(), Status::Ok);
            EXPECT_EQ(*key, world.In(*c.seen, u"Vexlo.Asio"));
        } else {
            EXPECT_EQ(key.status(), Status::NotFound);
        }
    }
}

TEST(RegistryClassesRoot, WritesGoWhereTheKeyOrItsNearestAncestorIs)
{
    const struct {
        Paths machine;
        Paths user;
        std::u16string written;
        Hive target;
    } cases[] = {
        {{u"CLSID\\{A}"}, {}, u"CLSID\\{A}", Hive::LocalMachine},
        {{}, {u"CLSID\\{A}"}, u"clsid\\{a}", Hive::CurrentUser},
        {{u"CLSID\\{A}"}, {u"CLSID\\{A}"}, u"CLSID\\{A}", Hive::CurrentUser},
        {{}, {}, u"NewClass", Hive::LocalMachine},
        {{u"CLSID"}, {}, u"CLSID\\{A}\\InprocServer32", Hive::LocalMachine},
        {{}, {u"CLSID"}, u"CLSID\\{A}\\InprocServer32", Hive::CurrentUser},
        {{u"CLSID"}, {u"CLSID"}, u"CLSID\\{A}", Hive::CurrentUser},
        {{u"CLSID\\{A}"}, {u"CLSID"}, u"CLSID\\{A}\\InprocServer32", Hive::LocalMachine},
    };
    for (const auto &c : cases) {
        ClassesWorld world(c.machine, c.user);
        const Hive other = c.target == Hive::LocalMachine ? Hive::CurrentUser : Hive::LocalMachine;
        const bool otherHadIt = world.In(other, c.written).has_value();

        const Result<CreatedKey> key = CreateClassesKey(world.store, c.written);
        ASSERT_EQ(key.status(), Status::Ok) << "case " << &c - cases;
        EXPECT_EQ(key->key, world.In(c.target, c.written)) << "case " << &c - cases;
        EXPECT_EQ(world.In(other, c.written).has_value(), otherHadIt) << "case " << &c - cases;
    }
}

TEST(RegistryClassesRoot, EnumeratesSubkeysOfBothHivesOnceWithTheUsersSpelling)
{
    ClassesWorld world({u"CLSID\\{A}", u"CLSID\\{b}"}, {u"CLSID\\{B}", u"CLSID\\{C}", u"UserOnly\\X"});
    const Result<std::vector<std::u16string>> both = EnumerateClassesSubkeys(world.store, u"CLSID");
    ASSERT_EQ(both.status(), Status::Ok);
    EXPECT_EQ(*both, (std::vector<std::u16string>{u"{A}", u"{B}", u"{C}"}));

    const Result<std::vector<std::u16string>> one = EnumerateClassesSubkeys(world.store, u"UserOnly");
    ASSERT_EQ(one.status(), Status::Ok);
    EXPECT_EQ(*one, std::vector<std::u16string>{u"X"});

    EXPECT_EQ(EnumerateClassesSubkeys(world.store, u"Nowhere").status(), Status::NotFound);
}

TEST(RegistryClassesRoot, RefusesInvalidPathsAndCreatesNothing)
{
    ClassesWorld world({}, {});
    for (const std::u16string path : {u"\\CLSID", u"CLSID\\", u"CLSID\\\\{A}"}) {
        EXPECT_EQ(OpenClassesKey(world.store, path).status(), Status::InvalidName);
        EXPECT_EQ(CreateClassesKey(world.store, path).status(), Status::InvalidName);
        EXPECT_EQ(EnumerateClassesSubkeys(world.store, path).status(), Status::InvalidName);
    }
    for (const Hive hive : {Hive::LocalMachine, Hive::CurrentUser}) {
        const Result<KeyId> classes = world.store.OpenKey(Store::RootKey(hive), kClassesPath);
        ASSERT_EQ(classes.status(), Status::Ok);
        EXPECT_TRUE(world.store.EnumerateSubkeys(*classes)->empty());
    }
}

} // namespace
} // namespace registry
