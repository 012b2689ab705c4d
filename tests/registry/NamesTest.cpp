#include <registry/Names.h>

#include <registry/Path.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace registry {
namespace {

TEST(RegistryNames, AcceptsAsOneKeyNameOnlyWhatCannotReachAnotherKey)
{
    const struct {
        std::u16string name;
        bool valid;
    } cases[] = {
        {u"Parameters", true},
        {u"SN-0042", true},
        {u"..", true}, // an ordinary name in the registry
        {u"Ä ö \u03A3 \u0416", true},
        {std::u16string(kMaxKeyNameLength, u'x'), true},
        {std::u16string(kMaxKeyNameLength + 1, u'x'), false},
        {u"", false},
        {u"\\", false},
        {u"SN\\..\\Other", false},
        {u"SN\\", false},
        {std::u16string(u"SN\0X", 4), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IsValidKeyName(c.name), c.valid) << "length " << c.name.size();
    }
}

TEST(RegistryNames, AcceptsValueNamesUpToTheirLimitWithoutNul)
{
    EXPECT_TRUE(IsValidValueName(u""));
    EXPECT_TRUE(IsValidValueName(u"Sample\\Rate"));
    EXPECT_TRUE(IsValidValueName(std::u16string(kMaxValueNameLength, u'v')));
    EXPECT_FALSE(IsValidValueName(std::u16string(kMaxValueNameLength + 1, u'v')));
    EXPECT_FALSE(IsValidValueName(std::u16string(u"a\0b", 3)));
}

TEST(RegistryNames, FoldsEachUnitToUpperCaseAlsoOutsideAscii)
{
    const struct {
        std::u16string name;
        std::u16string folded;
    } cases[] = {
        {u"Parameters-07", u"PARAMETERS-07"},
        {u"\u00E4\u00F6\u00FC\u00FF", u"\u00C4\u00D6\u00DC\u0178"},                         // äöüÿ
        {u"\u03B1\u03B2\u03B3\u03C2", u"\u0391\u0392\u0393\u03A3"},                         // αβγς: final sigma too
        {u"\u0436\u0443\u0440\u043D\u0430\u043B", u"\u0416\u0423\u0420\u041D\u0410\u041B"}, // журнал
        {u"\u00DF", u"\u00DF"},             // ß has no one-unit upper case
        {u"\xD801\xDC28", u"\xD801\xDC28"}, // a pair is folded unit by unit: unchanged
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FoldName(c.name), c.folded);
    }
}

TEST(RegistryPaths, SplitsIntoValidNamesOrRefuses)
{
    using Names = std::vector<std::u16string_view>;
    const struct {
        std::u16string path;
        std::optional<Names> names;
    } cases[] = {
        {u"", Names{}},
        {u"SYSTEM", Names{u"SYSTEM"}},
        {u"SYSTEM\\CurrentControlSet\\Services", Names{u"SYSTEM", u"CurrentControlSet", u"Services"}},
        {u"\\SYSTEM", std::nullopt},
        {u"SYSTEM\\", std::nullopt},
        {u"SYSTEM\\\\Services", std::nullopt},
        {u"\\", std::nullopt},
        {u"a\\" + std::u16string(kMaxKeyNameLength + 1, u'x'), std::nullopt},
        {std::u16string(u"a\\b\0c", 5), std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SplitKeyPath(c.path), c.names) << "length " << c.path.size();
    }
}

TEST(RegistryPaths, JoinsWithOneSeparator)
{
    EXPECT_EQ(JoinKeyPath(u"Software", u"Classes"), u"Software\\Classes");
    EXPECT_EQ(JoinKeyPath(u"Software", u""), u"Software");
    EXPECT_EQ(JoinKeyPath(u"", u"Classes"), u"Classes");
}

} // namespace
} // namespace registry
