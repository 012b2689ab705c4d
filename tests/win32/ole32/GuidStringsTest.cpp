// Class ids as the registry spells them, both ways.
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>

namespace {

DEFINE_GUID(kSample, 0x7B54EB27, 0xCF67, 0x4B94, 0x81, 0x15, 0xD2, 0xA1, 0xAC, 0x89, 0xCC, 0xA2);
constexpr char16_t kSampleText[] = u"{7B54EB27-CF67-4B94-8115-D2A1AC89CCA2}";

static_assert(HRESULT_FROM_WIN32(ERROR_SUCCESS) == S_OK);
static_assert(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) == static_cast<HRESULT>(0x80070002));
static_assert(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) == static_cast<HRESULT>(0x8007007E));
static_assert(HRESULT_FROM_WIN32(E_FAIL) == E_FAIL, "an HRESULT already stays as it is");

TEST(GuidStrings, StringFromGuid2WritesBracesAndUpperCaseWithItsTerminator)
{
    WCHAR text[CHARS_IN_GUID + 1];
    std::fill(std::begin(text), std::end(text), u'#');
    EXPECT_EQ(StringFromGUID2(kSample, text, CHARS_IN_GUID), CHARS_IN_GUID);
    EXPECT_EQ(std::u16string(text), kSampleText);
    EXPECT_EQ(text[CHARS_IN_GUID], u'#') << "nothing written past the terminator";

    WCHAR small[CHARS_IN_GUID - 1];
    std::fill(std::begin(small), std::end(small), u'#');
    EXPECT_EQ(StringFromGUID2(kSample, small, CHARS_IN_GUID - 1), 0);
    EXPECT_EQ(small[0], u'#') << "a buffer too small is left alone";

    EXPECT_EQ(StringFromGUID2(GUID_NULL, text, CHARS_IN_GUID), CHARS_IN_GUID);
    EXPECT_EQ(std::u16string(text), u"{00000000-0000-0000-0000-000000000000}");
}

TEST(GuidStrings, ClsidFromStringReadsWhatStringFromGuid2WroteInEitherCase)
{
    CLSID read = GUID_NULL;
    ASSERT_EQ(CLSIDFromString(kSampleText, &read), S_OK);
    EXPECT_TRUE(IsEqualGUID(read, kSample));

    read = GUID_NULL;
    ASSERT_EQ(CLSIDFromString(u"{7b54eb27-cf67-4b94-8115-d2a1ac89cca2}", &read), S_OK);
    EXPECT_TRUE(IsEqualCLSID(read, kSample));

    WCHAR text[CHARS_IN_GUID];
    ASSERT_EQ(StringFromGUID2(IID_IClassFactory, text, CHARS_IN_GUID), CHARS_IN_GUID);
    EXPECT_EQ(std::u16string(text), u"{00000001-0000-0000-C000-000000000046}");
    ASSERT_EQ(CLSIDFromString(text, &read), S_OK);
    EXPECT_TRUE(IsEqualIID(read, IID_IClassFactory));
    EXPECT_FALSE(IsEqualGUID(read, kSample));
}

struct BadText {
    const char *name;
    const char *why;
    const char16_t *text;
};

class ClsidFromStringRefuses : public ::testing::TestWithParam<BadText> {};

TEST_P(ClsidFromStringRefuses, TextThatIsNotAGuidInBraces)
{
    CLSID read = kSample;
    EXPECT_EQ(CLSIDFromString(GetParam().text, &read), CO_E_CLASSSTRING) << GetParam().why;
}

INSTANTIATE_TEST_SUITE_P(
    GuidStrings, ClsidFromStringRefuses,
    ::testing::Values(BadText{"Empty", "empty", u""},
                      BadText{"NoBraces", "without braces", u"7B54EB27-CF67-4B94-8115-D2A1AC89CCA2"},
                      BadText{"NoClosingBrace", "no closing brace", u"{7B54EB27-CF67-4B94-8115-D2A1AC89CCA2"},
                      BadText{"ShortByOneDigit", "one digit short", u"{7B54EB27-CF67-4B94-8115-D2A1AC89CCA}"},
                      BadText{"TextAfterIt", "text after it", u"{7B54EB27-CF67-4B94-8115-D2A1AC89CCA2}x"},
                      BadText{"DashOutOfPlace", "a dash out of place", u"{7B54EB2-7CF67-4B94-8115-D2A1AC89CCA2}"},
                      BadText{"NotHex", "not a hex digit", u"{7B54EB27-CF67-4B94-8115-D2A1AC89CCG2}"},
                      BadText{"SignInside", "a sign inside", u"{+B54EB27-CF67-4B94-8115-D2A1AC89CCA2}"},
                      BadText{"AName", "a name, not an id", u"Vexlo.AsioPlugin"}),
    [](const auto &param) { return std::string(param.param.name); });

TEST(GuidStrings, NullArgumentsAreRefused)
{
    CLSID read;
    EXPECT_EQ(CLSIDFromString(nullptr, &read), E_INVALIDARG);
    EXPECT_EQ(CLSIDFromString(kSampleText, nullptr), E_INVALIDARG);
    EXPECT_EQ(StringFromGUID2(kSample, nullptr, CHARS_IN_GUID), 0);
}

} // namespace
