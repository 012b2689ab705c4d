// Class ids as text: "{7B54EB27-CF67-4B94-8115-D2A1AC89CCA2}", the registry's spelling of them.
#include <objbase.h>

#include <array>
#include <cstdint>
#include <optional>

namespace {

constexpr int kGuidLength = CHARS_IN_GUID - 1;
// Where the dashes stand between the braces.
constexpr std::array<int, 4> kDashes = {9, 14, 19, 24};

std::optional<unsigned> HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') {
        return static_cast<unsigned>(c - u'0');
    }
    if (c >= u'a' && c <= u'f') {
        return static_cast<unsigned>(c - u'a' + 10);
    }
    if (c >= u'A' && c <= u'F') {
        return static_cast<unsigned>(c - u'A' + 10);
    }
    return std::nullopt;
}

// `digits` hex digits of `text` from `at`.
std::optional<uint32_t> Hex(LPCOLESTR text, int at, int digits)
{
    uint32_t value = 0;
    for (int i = 0; i < digits; ++i) {
        std::optional<unsigned> digit = HexDigit(text[at + i]);
        if (!digit) {
            return std::nullopt;
        }
        value = value << 4 | *digit;
    }
    return value;
}

// Appends `digits` upper-case hex digits of `value`.
void PutHex(char16_t *&out, uint32_t value, int digits)
{
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        *out++ = kDigits[(value >> shift) & 0xF];
    }
}

} // namespace

extern "C" int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax)
{
    if (lpsz == nullptr || cchMax < CHARS_IN_GUID) {
        return 0;
    }
    char16_t *out = lpsz;
    *out++ = u'{';
    PutHex(out, rguid.Data1, 8);
    *out++ = u'-';
    PutHex(out, rguid.Data2, 4);
    *out++ = u'-';
    PutHex(out, rguid.Data3, 4);
    *out++ = u'-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2) {
            *out++ = u'-';
        }
        PutHex(out, rguid.Data4[i], 2);
    }
    *out++ = u'}';
    *out = u'\0';
    return CHARS_IN_GUID;
}

extern "C" HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    if (lpsz == nullptr || pclsid == nullptr) {
        return E_INVALIDARG;
    }
    // Checked one character at a time, so a short string ends at its terminator, never beyond.
    for (int i = 0; i < kGuidLength; ++i) {
        const char16_t c = lpsz[i];
        const bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
        const bool fits = i == 0                 ? c == u'{'
                          : i == kGuidLength - 1 ? c == u'}'
                          : dash                 ? c == u'-'
                                                 : HexDigit(c).has_value();
        if (!fits) {
            return CO_E_CLASSSTRING;
        }
    }
    if (lpsz[kGuidLength] != u'\0') {
        return CO_E_CLASSSTRING;
    }
    CLSID clsid;
    clsid.Data1 = *Hex(lpsz, 1, 8);
    clsid.Data2 = static_cast<USHORT>(*Hex(lpsz, 10, 4));
    clsid.Data3 = static_cast<USHORT>(*Hex(lpsz, 15, 4));
    constexpr std::array<int, 8> kBytes = {20, 22, 25, 27, 29, 31, 33, 35};
    for (size_t i = 0; i < kBytes.size(); ++i) {
        clsid.Data4[i] = static_cast<UCHAR>(*Hex(lpsz, kBytes[i], 2));
    }
    *pclsid = clsid;
    return S_OK;
}
