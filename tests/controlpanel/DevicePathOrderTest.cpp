// Device paths as the watcher keys them: compared element by element, "\" and "/" alike.
#include <DevicePathOrder.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(DevicePathOrder, EitherSeparatorNamesTheSameKeyAndElementsCompareWhole)
{
    std::map<std::u16string, int, DevicePathLess> keys;
    keys[u"\\\\?\\pci#ven_1e5a#{guid}\\1"] = 1;
    EXPECT_EQ(keys.count(u"//?/pci#ven_1e5a#{guid}/1"), 1u);
    EXPECT_EQ(keys.count(u"\\\\?\\pci#ven_1e5a#{guid}\\2"), 0u);

    const DevicePathLess less;
    // "a" is a shorter first element than "a-b", though "\" sorts after "-" as a character.
    EXPECT_TRUE(less(u"a\\b", u"a-b"));
    EXPECT_FALSE(less(u"a-b", u"a\\b"));
    // A path is before the longer path it starts.
    EXPECT_TRUE(less(u"a\\b", u"a\\b\\c"));
    EXPECT_FALSE(less(u"a/b", u"a\\b"));
    EXPECT_FALSE(less(u"a\\b", u"a/b"));
}

} // namespace
