#include <registry/Recovery.h>

#include "TestSupport.h"

#include <registry/Store.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace registry {
namespace {

using test::TempFolder;

constexpr KeyId kMachine = Store::RootKey(Hive::LocalMachine);
constexpr int kKeys = 40;
constexpr int kValuesPerKey = 6;

std::u16string KeyPath(int key)
{
    // Long, so that the keys fill several pages.
    const std::string path = "Software\\Vexlo\\Device " + std::to_string(key) + std::string(150, '-');
    return {path.begin(), path.end()};
}

std::u16string ValueName(int value)
{
    const std::string name = "Value" + std::to_string(value);
    return {name.begin(), name.end()};
}

std::vector<std::byte> ValueData(int key, int value)
{
    const std::string text = "data of value " + std::to_string(value) + " of key " + std::to_string(key) +
                             std::string(400, static_cast<char>('a' + (key + value) % 26));
    return test::Bytes(text);
}

// The file offset of the middle one of a table's leaf pages, found with SQLite's own page list.
std::streamoff MiddleLeafPage(const std::filesystem::path &file, const char *table)
{
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *pages = nullptr;
    const std::string sql =
        std::string("SELECT pageno FROM dbstat WHERE name = '") + table + "' AND pagetype = 'leaf' ORDER BY pageno";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &pages, nullptr), SQLITE_OK);
    std::vector<std::int64_t> leaves;
    while (sqlite3_step(pages) == SQLITE_ROW) {
        leaves.push_back(sqlite3_column_int64(pages, 0));
    }
    sqlite3_finalize(pages);
    sqlite3_close(db);
    EXPECT_GE(leaves.size(), 3u) << table << " spans too few pages for a page in its middle";
    return leaves.empty() ? 0 : (leaves[leaves.size() / 2] - 1) * 4096;
}

void Scramble(const std::filesystem::path &file, std::streamoff offset)
{
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(offset);
    const std::string garbage(4096, '\xA5');
    out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST(StoreRecovery, LeavesASoundStoreAndAMissingOneAsTheyAre)
{
    TempFolder folder;
    EXPECT_FALSE(CheckAndRecover(folder.root()).damaged) << "no database yet";
    {
        Store store(folder.root());
        ASSERT_EQ(store.CreateKey(kMachine, u"Software\\Sound").status(), Status::Ok);
    }
    const StoreCheck check = CheckAndRecover(folder.root());
    EXPECT_FALSE(check.damaged) << check.damage;
    EXPECT_TRUE(Store(folder.root()).KeyExists(kMachine, u"Software\\Sound"));
}

// A lost leaf of the keys' table leaves their index, which names them in capitals; a lost leaf of
// the values' table costs the values on it, and those before and after it are read.
TEST(StoreRecovery, ALostLeafPageCostsOnlyWhatItHeld)
{
    TempFolder folder;
    {
        Store store(folder.root());
        for (int key = 0; key < kKeys; ++key) {
            const Result<CreatedKey> created = store.CreateKey(kMachine, KeyPath(key));
            ASSERT_EQ(created.status(), Status::Ok);
            for (int value = 0; value < kValuesPerKey; ++value) {
                ASSERT_EQ(store.SetValue(created->key, ValueName(value), ValueType::Binary, ValueData(key, value)),
                          Status::Ok);
            }
        }
    }
    const std::filesystem::path file = folder.root() / kDatabaseFileName;
    Scramble(file, MiddleLeafPage(file, "keys"));
    Scramble(file, MiddleLeafPage(file, "vals"));

    const StoreCheck check = CheckAndRecover(folder.root());
    ASSERT_TRUE(check.damaged);
    EXPECT_TRUE(std::filesystem::exists(check.keptAs));
    EXPECT_EQ(check.keysRecovered, kKeys + 2u)
        << "Software, Vexlo and every device's key; " << check.unreachable << " unreachable";
    EXPECT_GT(check.keysByFoldedName, 0u);
    EXPECT_LT(check.valuesRecovered, static_cast<size_t>(kKeys * kValuesPerKey));
    EXPECT_GT(check.valuesRecovered, static_cast<size_t>(kKeys * kValuesPerKey * 8 / 10));

    Store store(folder.root());
    size_t found = 0;
    for (int key = 0; key < kKeys; ++key) {
        const Result<KeyId> opened = store.OpenKey(kMachine, KeyPath(key));
        ASSERT_EQ(opened.status(), Status::Ok) << "key " << key;
        for (int value = 0; value < kValuesPerKey; ++value) {
            const Result<Value> read = store.QueryValue(*opened, ValueName(value));
            if (read.ok()) {
                EXPECT_EQ(read->data, ValueData(key, value)) << "key " << key << " value " << value;
                ++found;
            }
        }
    }
    EXPECT_EQ(found, check.valuesRecovered);
    const Result<KeyId> first = store.OpenKey(kMachine, KeyPath(0));
    const Result<KeyId> last = store.OpenKey(kMachine, KeyPath(kKeys - 1));
    EXPECT_TRUE(store.QueryValue(*first, ValueName(0)).ok()) << "the values before the lost page";
    EXPECT_TRUE(store.QueryValue(*last, ValueName(kValuesPerKey - 1)).ok()) << "and after it";
    EXPECT_EQ(store.SetValue(*first, u"Written", ValueType::Dword, test::Bytes({1, 0, 0, 0})), Status::Ok);
    EXPECT_FALSE(CheckAndRecover(folder.root()).damaged);
}

} // namespace
} // namespace registry
