// The code pages: Windows-1252 byte for byte, UTF-8 with its replacement and strict rules, and
// the length, buffer and argument rules both conversions share.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// What a conversion gave: its count, its last error when the count is 0, and what it wrote.
struct Converted {
    int count;
    DWORD error;
    std::u16string wide;
    std::string narrow;
    BOOL usedDefault;
};

Converted ToWide(UINT codePage, DWORD flags, std::string_view input)
{
    Converted result{0, 0, std::u16string(input.size() * 2 + 2, u'\0'), {}, FALSE};
    SetLastError(ERROR_SUCCESS);
    result.count = MultiByteToWideChar(codePage, flags, input.data(), static_cast<int>(input.size()),
                                       result.wide.data(), static_cast<int>(result.wide.size()));
    result.error = GetLastError();
    result.wide.resize(static_cast<size_t>(result.count));
    return result;
}

Converted ToNarrow(UINT codePage, DWORD flags, std::u16string_view input, PCSTR defaultChar = nullptr,
                   bool askUsed = false)
{
    Converted result{0, 0, {}, std::string(input.size() * 4 + 4, '\0'), 2};
    SetLastError(ERROR_SUCCESS);
    result.count = WideCharToMultiByte(codePage, flags, input.data(), static_cast<int>(input.size()),
                                       result.narrow.data(), static_cast<int>(result.narrow.size()), defaultChar,
                                       askUsed ? &result.usedDefault : nullptr);
    result.error = GetLastError();
    result.narrow.resize(static_cast<size_t>(result.count));
    return result;
}

// Windows-1252's 0x80-0x9F block as published, the five unassigned bytes as their C1 controls.
constexpr char16_t kHighBlock[32] = {
    u'€',   0x0081, u'‚', u'ƒ', u'„', u'…', u'†', u'‡', u'ˆ', u'‰', u'Š', u'‹', u'Œ', 0x008D, u'Ž', 0x008F,
    0x0090, u'‘',   u'’', u'“', u'”', u'•', u'–', u'—', u'˜', u'™', u'š', u'›', u'œ', 0x009D, u'ž', u'Ÿ',
};

TEST(CodePages, TheAnsiCodePageIsWindows1252ByteForByteBothWays)
{
    EXPECT_EQ(GetACP(), 1252u);
    for (UINT codePage : {UINT{CP_ACP}, UINT{CP_THREAD_ACP}, UINT{1252}}) {
        for (int value = 0; value < 256; ++value) {
            const char byte = static_cast<char>(value);
            const char16_t expected =
                value >= 0x80 && value < 0xA0 ? kHighBlock[value - 0x80] : static_cast<char16_t>(value);
            Converted wide = ToWide(codePage, MB_ERR_INVALID_CHARS, std::string_view(&byte, 1));
            ASSERT_EQ(wide.count, 1) << "byte " << value << " in code page " << codePage;
            EXPECT_EQ(wide.wide[0], expected) << "byte " << value;

            Converted back = ToNarrow(codePage, WC_NO_BEST_FIT_CHARS, std::u16string_view(&expected, 1), nullptr, true);
            ASSERT_EQ(back.count, 1) << "character " << static_cast<int>(expected);
            EXPECT_EQ(back.narrow[0], byte) << "character " << static_cast<int>(expected);
            EXPECT_EQ(back.usedDefault, FALSE);
        }
    }
}

struct NarrowingCase {
    const char *name;
    std::u16string_view input;
    PCSTR defaultChar;
    std::string_view expected;
    BOOL usedDefault;
};

class WesternNarrowing : public testing::TestWithParam<NarrowingCase> {};

// No look-alikes: what the page lacks becomes the default character.
TEST_P(WesternNarrowing, GivesTheDefaultCharacterForWhatThePageLacks)
{
    const NarrowingCase &c = GetParam();
    for (DWORD flags : {DWORD{0}, DWORD{WC_NO_BEST_FIT_CHARS}}) {
        Converted result = ToNarrow(CP_ACP, flags, c.input, c.defaultChar, true);
        ASSERT_EQ(result.count, static_cast<int>(c.expected.size())) << result.error;
        EXPECT_EQ(result.narrow, c.expected);
        EXPECT_EQ(result.usedDefault, c.usedDefault);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WesternNarrowing,
    testing::Values(NarrowingCase{"Representable", u"Café € 1½", nullptr, "Caf\xE9 \x80 1\xBD", FALSE},
                    NarrowingCase{"MissingLetter", u"Ā", nullptr, "?", TRUE},
                    NarrowingCase{"FullwidthSolidus", u"a／b", nullptr, "a?b", TRUE},
                    NarrowingCase{"OwnDefault", u"x→y", "*", "x*y", TRUE},
                    NarrowingCase{"UnassignedC1", u"\u0080", nullptr, "?", TRUE},
                    NarrowingCase{"BeyondTheBasicPlane", u"\U0001F600", nullptr, "??", TRUE},
                    NarrowingCase{"LoneSurrogate", u"a\xD800", nullptr, "a?", TRUE}),
    [](const testing::TestParamInfo<NarrowingCase> &param) { return std::string(param.param.name); });

struct Utf8Case {
    const char *name;
    std::string_view utf8;
    std::u16string_view utf16;
    bool wellFormed;
};

class Utf8Decoding : public testing::TestWithParam<Utf8Case> {};

// Each maximal ill-formed part is one U+FFFD; MB_ERR_INVALID_CHARS refuses the text instead.
TEST_P(Utf8Decoding, ReplacesOrRefusesIllFormedText)
{
    const Utf8Case &c = GetParam();
    Converted lenient = ToWide(CP_UTF8, 0, c.utf8);
    EXPECT_EQ(lenient.wide, c.utf16);

    Converted strict = ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, c.utf8);
    if (c.wellFormed) {
        EXPECT_EQ(strict.wide, c.utf16);
    } else {
        EXPECT_EQ(strict.count, 0);
        EXPECT_EQ(strict.error, static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Decoding,
    testing::Values(Utf8Case{"Ascii", "plain", u"plain", true},
                    Utf8Case{"TwoBytes",
                             "Gr\xC3\xBC\xC3\x9F"
                             "e",
                             u"Grüße", true},
                    Utf8Case{"ThreeBytes", "\xE2\x82\xAC", u"€", true},
                    Utf8Case{"FourBytes", "\xF0\x9F\x98\x80", u"\U0001F600", true},
                    Utf8Case{"HighestCodePoint", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", true},
                    Utf8Case{"EmbeddedNull", std::string_view("a\0b", 3), std::u16string_view(u"a\0b", 3), true},
                    Utf8Case{"LoneContinuation",
                             "a\x80"
                             "b",
                             u"a\uFFFDb", false},
                    Utf8Case{"OverlongTwoBytes", "\xC0\xAF", u"\uFFFD\uFFFD", false},
                    Utf8Case{"OverlongThreeBytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", false},
                    Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
                    Utf8Case{"AboveTheLastCodePoint", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
                    Utf8Case{"NeverALeadByte",
                             "\xF5"
                             "a\xFF",
                             u"\uFFFDa\uFFFD", false},
                    Utf8Case{"TruncatedIsOnePart",
                             "\xE2\x82"
                             "a",
                             u"\uFFFDa", false},
                    Utf8Case{"TruncatedAtTheEnd", "a\xF0\x9F\x98", u"a\uFFFD", false}),
    [](const testing::TestParamInfo<Utf8Case> &param) { return std::string(param.param.name); });

struct Utf16Case {
    const char *name;
    std::u16string_view utf16;
    std::string_view utf8;
    bool wellFormed;
};

class Utf8Encoding : public testing::TestWithParam<Utf16Case> {};

// A surrogate without its other half becomes U+FFFD; WC_ERR_INVALID_CHARS refuses the text.
TEST_P(Utf8Encoding, ReplacesOrRefusesUnpairedSurrogates)
{
    const Utf16Case &c = GetParam();
    EXPECT_EQ(ToNarrow(CP_UTF8, 0, c.utf16).narrow, c.utf8);
    Converted strict = ToNarrow(CP_UTF8, WC_ERR_INVALID_CHARS, c.utf16);
    if (c.wellFormed) {
        EXPECT_EQ(strict.narrow, c.utf8);
    } else {
        EXPECT_EQ(strict.count, 0);
        EXPECT_EQ(strict.error, static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Encoding,
                         testing::Values(Utf16Case{"Mixed", u"Grüße €\U0001F600",
                                                   "Gr\xC3\xBC\xC3\x9F"
                                                   "e \xE2\x82\xAC\xF0\x9F\x98\x80",
                                                   true},
                                         Utf16Case{"LoneHigh",
                                                   u"a\xD83D"
                                                   "b",
                                                   "a\xEF\xBF\xBD"
                                                   "b",
                                                   false},
                                         Utf16Case{"LoneLowAtTheEnd", u"a\xDE00", "a\xEF\xBF\xBD", false},
                                         Utf16Case{"ReversedPair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD", false}),
                         [](const testing::TestParamInfo<Utf16Case> &param) { return std::string(param.param.name); });

TEST(CodePages, MinusOneConvertsTheTerminatorAndAnExplicitLengthDoesNot)
{
    char16_t wide[8];
    std::fill(std::begin(wide), std::end(wide), u'#');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xC3\xA9", -1, nullptr, 0), 3) << "two characters and the terminator";
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xC3\xA9", -1, wide, 8), 3);
    EXPECT_EQ(std::u16string_view(wide, 3), std::u16string_view(u"aé\0", 3));

    std::fill(std::begin(wide), std::end(wide), u'#');
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "ab", 2, wide, 8), 2);
    EXPECT_EQ(wide[2], u'#') << "no terminator is added to an explicit length";

    char narrow[8];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\U0001F600", -1, nullptr, 0, nullptr, nullptr), 5);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\U0001F600", -1, narrow, 8, nullptr, nullptr), 5);
    EXPECT_EQ(std::string_view(narrow, 5), std::string_view("\xF0\x9F\x98\x80\0", 5));
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ab", 2, nullptr, 0, nullptr, nullptr), 2);
}

TEST(CodePages, ASizeQueryReportsWhetherTheDefaultCharacterWouldBeUsed)
{
    BOOL used = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"Ā", -1, nullptr, 0, nullptr, &used), 2);
    EXPECT_EQ(used, TRUE);
}

TEST(CodePages, AnOutputBufferTooSmallFailsWithInsufficientBuffer)
{
    char16_t wide[3];
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 3), 0) << "no room for the terminator";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, wide, 1), 0) << "a pair is not split";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, wide, 2), 2) << "exactly enough room";

    char narrow[3];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"€", 1, narrow, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"€", 1, narrow, 3, nullptr, nullptr), 3);
}

struct BadCall {
    const char *name;
    UINT codePage;
    DWORD flags;
    bool nullInput;
    int inputLength;
    int outputSize;
    bool nullOutput;
    bool sameBuffer;
    DWORD error;
};

class BadConversionCalls : public testing::TestWithParam<BadCall> {};

TEST_P(BadConversionCalls, FailWithTheDocumentedError)
{
    const BadCall &c = GetParam();
    // One buffer for both directions, so that "the same buffer" can be asked for.
    alignas(char16_t) char storage[64] = "text";
    char16_t wideInput[] = u"text";
    char *narrowInput = c.nullInput ? nullptr : storage;
    char16_t *wideOutput = c.nullOutput ? nullptr : reinterpret_cast<char16_t *>(storage + 32);
    if (c.sameBuffer) {
        wideOutput = reinterpret_cast<char16_t *>(storage);
    }
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(MultiByteToWideChar(c.codePage, c.flags, narrowInput, c.inputLength, wideOutput, c.outputSize), 0);
    EXPECT_EQ(GetLastError(), c.error) << "to UTF-16";

    // The same call the other way: neither flag of the table is one that direction takes either.
    char *narrowOutput = c.nullOutput ? nullptr : storage + 32;
    if (c.sameBuffer) {
        narrowOutput = reinterpret_cast<char *>(wideInput);
    }
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WideCharToMultiByte(c.codePage, c.flags, c.nullInput ? nullptr : wideInput, c.inputLength, narrowOutput,
                                  c.outputSize, nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), c.error) << "from UTF-16";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadConversionCalls,
    testing::Values(BadCall{"UnknownCodePage", 437, 0, false, -1, 16, false, false, ERROR_INVALID_PARAMETER},
                    BadCall{"Utf7", 65000, 0, false, -1, 16, false, false, ERROR_INVALID_PARAMETER},
                    BadCall{"NullInput", CP_UTF8, 0, true, -1, 16, false, false, ERROR_INVALID_PARAMETER},
                    BadCall{"ZeroLength", CP_UTF8, 0, false, 0, 16, false, false, ERROR_INVALID_PARAMETER},
                    BadCall{"LengthBelowMinusOne", CP_ACP, 0, false, -2, 16, false, false, ERROR_INVALID_PARAMETER},
                    BadCall{"NegativeOutputSize", CP_ACP, 0, false, -1, -1, false, false, ERROR_INVALID_PARAMETER},
                    BadCall{"NullOutputWithASize", CP_UTF8, 0, false, -1, 16, true, false, ERROR_INVALID_PARAMETER},
                    BadCall{"InputIsOutput", CP_ACP, 0, false, -1, 16, false, true, ERROR_INVALID_PARAMETER},
                    BadCall{"Utf8TakesNoOtherFlag", CP_UTF8, MB_PRECOMPOSED, false, -1, 16, false, false,
                            ERROR_INVALID_FLAGS},
                    BadCall{"UnknownFlag", CP_ACP, 0x4, false, -1, 16, false, false, ERROR_INVALID_FLAGS}),
    [](const testing::TestParamInfo<BadCall> &param) { return std::string(param.param.name); });

TEST(CodePages, FlagsAndDefaultsBelongToTheirCodePages)
{
    char16_t wide[4];
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, "e", 1, wide, 4), 1) << "the Western page is precomposed";

    char narrow[4];
    BOOL used = FALSE;
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, u"e", 1, narrow, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS)) << "only UTF-8 refuses invalid characters";
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"e", 1, narrow, 4, "?", nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "UTF-8 has no default character";
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"e", 1, narrow, 4, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CodePages, ValidCodePagesAreThoseTheSystemConverts)
{
    EXPECT_TRUE(IsValidCodePage(1252));
    EXPECT_TRUE(IsValidCodePage(CP_UTF8));
    EXPECT_FALSE(IsValidCodePage(437));
    EXPECT_FALSE(IsValidCodePage(932));
    EXPECT_FALSE(IsValidCodePage(65000));
}

} // namespace
