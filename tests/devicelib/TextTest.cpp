// The device texts' conversion and the lower-casing of interface paths.
#include <DeviceDiscovery.h>
#include <Utf8.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(Utf8ToUtf16, ConvertsEveryEncodingLength)
{
    struct Case {
        std::string_view utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"", u""},
        {"VX000001", u"VX000001"},
        {"Caf\xC3\xA9", u"Caf\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x8E\xA7", u"\U0001F3A7"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(devicelib::Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(devicelib::Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(Utf16ToUtf8, ShowsASurrogateWithoutItsOtherHalfAsTheReplacementCharacter)
{
    const std::u16string lone[] = {u"a\xD83C", u"\xDFA7z", u"\xD83C\xD83C\xDFA7"};
    const std::string shown[] = {"a\xEF\xBF\xBD", "\xEF\xBF\xBDz", "\xEF\xBF\xBD\xF0\x9F\x8E\xA7"};
    for (size_t i = 0; i < std::size(lone); ++i) {
        EXPECT_EQ(devicelib::Utf16ToUtf8(lone[i]), shown[i]) << i;
    }
}

TEST(Utf8ToUtf16, RefusesWhatIsNotUtf8)
{
    const std::string_view bad[] = {
        "\x80",             // a continuation byte without a lead
        "ab\xC3",           // truncated at the end
        "\xC3(",            // a lead without its continuation
        "\xC0\xAF",         // overlong
        "\xE0\x80\xAF",     // overlong, three bytes
        "\xED\xA0\x80",     // a surrogate code point
        "\xF4\x90\x80\x80", // above U+10FFFF
        "\xFF",
    };
    for (std::string_view text : bad) {
        try {
            devicelib::Utf8ToUtf16(text);
            ADD_FAILURE() << "accepted " << testing::PrintToString(text);
        } catch (const std::range_error &error) {
            EXPECT_STREQ(error.what(), "bad conversion");
        }
    }
}

TEST(LowerCasePath, LowersEachUnitAndKeepsTheRest)
{
    EXPECT_EQ(LowerCasePath(u"\\\\?\\PCI#VEN_1E5A&DEV_0256#{18249C9D-F45E}\\1"),
              u"\\\\?\\pci#ven_1e5a&dev_0256#{18249c9d-f45e}\\1");
    EXPECT_EQ(LowerCasePath(u"\xD83C\xDFA7"), u"\xD83C\xDFA7");
}

} // namespace
