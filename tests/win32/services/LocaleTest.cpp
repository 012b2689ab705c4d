// Each thread's locale: US English by default, the two defaults standing for it, and only the
// locales the system carries.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Locale, EveryThreadStartsInUsEnglish)
{
    EXPECT_EQ(GetUserDefaultLCID(), 0x0409u);
    EXPECT_EQ(GetSystemDefaultLCID(), 0x0409u);
    EXPECT_EQ(GetThreadLocale(), 0x0409u);

    ASSERT_TRUE(SetThreadLocale(0x0407));
    LCID seenByAnotherThread = 0;
    std::thread([&] { seenByAnotherThread = GetThreadLocale(); }).join();
    EXPECT_EQ(seenByAnotherThread, 0x0409u) << "a thread's locale is its own";
    EXPECT_EQ(GetThreadLocale(), 0x0407u);
}

struct LocaleCase {
    const char *name;
    LCID set;
    LCID reads; // 0: refused
};

class ThreadLocale : public testing::TestWithParam<LocaleCase> {};

TEST_P(ThreadLocale, IsSetToAnInstalledLocaleOrRefused)
{
    const LocaleCase &c = GetParam();
    ASSERT_TRUE(SetThreadLocale(0x040C));
    SetLastError(ERROR_SUCCESS);
    if (c.reads != 0) {
        EXPECT_TRUE(SetThreadLocale(c.set));
        EXPECT_EQ(GetThreadLocale(), c.reads);
    } else {
        EXPECT_FALSE(SetThreadLocale(c.set));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(GetThreadLocale(), 0x040Cu) << "a refused locale changes nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadLocale,
    testing::Values(LocaleCase{"EnglishUnitedStates", 0x0409, 0x0409}, LocaleCase{"German", 0x0407, 0x0407},
                    LocaleCase{"SpanishModernSort", 0x0C0A, 0x0C0A}, LocaleCase{"Invariant", LOCALE_INVARIANT, 0x007F},
                    LocaleCase{"MadeWithTheMacro", MAKELCID(0x0809, SORT_DEFAULT), 0x0809},
                    LocaleCase{"SystemDefault", LOCALE_SYSTEM_DEFAULT, 0x0409},
                    LocaleCase{"UserDefault", LOCALE_USER_DEFAULT, 0x0409}, LocaleCase{"Neutral", 0x0000, 0},
                    LocaleCase{"JapaneseHasAnotherCodePage", 0x0411, 0}, LocaleCase{"CustomDefault", 0x0C00, 0},
                    LocaleCase{"OtherSortOrder", MAKELCID(0x0407, 1), 0}, LocaleCase{"ReservedBits", 0x00100409, 0},
                    LocaleCase{"AllBits", 0xFFFFFFFF, 0}),
    [](const testing::TestParamInfo<LocaleCase> &param) { return std::string(param.param.name); });

// What a registration does around its registry script.
TEST(Locale, ASavedLocaleIsRestoredAfterTheSystemDefault)
{
    ASSERT_TRUE(SetThreadLocale(0x0413));
    const LCID saved = GetThreadLocale();
    ASSERT_TRUE(SetThreadLocale(LOCALE_SYSTEM_DEFAULT));
    EXPECT_EQ(GetThreadLocale(), GetSystemDefaultLCID());
    ASSERT_TRUE(SetThreadLocale(saved));
    EXPECT_EQ(GetThreadLocale(), 0x0413u);
}

} // namespace
