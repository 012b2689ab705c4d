// Code pages: the system's ANSI code page, Windows-1252 (the US-English default), and UTF-8,
// converted to and from UTF-16 with the system's length, flag and error rules.
#include <win32/LastError.h>

#include <winnls.h>

#include <climits>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

namespace win32 {

namespace {

constexpr UINT kWestern = 1252;
constexpr char16_t kReplacement = 0xFFFD;

// Windows-1252's 0x80-0x9F block; the rest of the page is ISO 8859-1, one byte per code point.
// The five bytes the page leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1
// controls of the same value, as in the system's own table, so that every byte survives a
// round trip.
constexpr char16_t kWesternHighBlock[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, // 0x98
};

char16_t WesternToUnicode(unsigned char byte)
{
    return byte >= 0x80 && byte < 0xA0 ? kWesternHighBlock[byte - 0x80] : char16_t{byte};
}

std::optional<char> UnicodeToWestern(char16_t unit)
{
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
        return static_cast<char>(unit);
    }
    for (unsigned index = 0; index < std::size(kWesternHighBlock); ++index) {
        if (kWesternHighBlock[index] == unit) {
            return static_cast<char>(0x80 + index);
        }
    }
    return std::nullopt;
}

enum class Page { Western, Utf8 };

// CP_THREAD_ACP is the thread locale's ANSI code page: every locale this system carries uses the
// Western one.
std::optional<Page> PageOf(UINT codePage)
{
    switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP:
    case kWestern: return Page::Western;
    case CP_UTF8: return Page::Utf8;
    default: return std::nullopt;
    }
}

bool IsHighSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Where a conversion writes: counts every unit, stores those that fit. With no room at all it
// only counts, which is how a caller asks for the size it needs.
template <typename Unit>
class Output {
public:
    Output(Unit *buffer, int capacity) : buffer_(buffer), capacity_(static_cast<size_t>(capacity)) {}

    void Put(Unit unit)
    {
        if (count_ < capacity_) {
            buffer_[count_] = unit;
        }
        ++count_;
    }
    size_t Count() const { return count_; }
    bool Overflowed() const { return capacity_ != 0 && count_ > capacity_; }

private:
    Unit *buffer_;
    size_t capacity_;
    size_t count_ = 0;
};

// The first continuation byte's range narrows for the lead bytes whose shortest forms would
// otherwise be overlong, surrogates or above U+10FFFF.
struct LeadByte {
    int continuations;
    unsigned char firstLow;
    unsigned char firstHigh;
};

std::optional<LeadByte> LeadOf(unsigned char byte)
{
    if (byte >= 0xC2 && byte <= 0xDF)
        return LeadByte{1, 0x80, 0xBF};
    if (byte == 0xE0)
        return LeadByte{2, 0xA0, 0xBF};
    if (byte == 0xED)
        return LeadByte{2, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF)
        return LeadByte{2, 0x80, 0xBF};
    if (byte == 0xF0)
        return LeadByte{3, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3)
        return LeadByte{3, 0x80, 0xBF};
    if (byte == 0xF4)
        return LeadByte{3, 0x80, 0x8F};
    return std::nullopt;
}

void PutCodePoint(Output<char16_t> &out, char32_t point)
{
    if (point < 0x10000) {
        out.Put(static_cast<char16_t>(point));
        return;
    }
    point -= 0x10000;
    out.Put(static_cast<char16_t>(0xD800 + (point >> 10)));
    out.Put(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
}

// Decodes UTF-8; each maximal ill-formed part becomes one U+FFFD. False when something was
// replaced (and, when `stopAtInvalid`, at the first such part).
bool DecodeUtf8(std::string_view input, Output<char16_t> &out, bool stopAtInvalid)
{
    bool valid = true;
    size_t at = 0;
    while (at < input.size()) {
        const auto byte = static_cast<unsigned char>(input[at]);
        if (byte < 0x80) {
            out.Put(byte);
            ++at;
            continue;
        }
        std::optional<LeadByte> lead = LeadOf(byte);
        size_t next = at + 1;
        char32_t point = 0;
        bool complete = false;
        if (lead) {
            point = byte & (0x3F >> lead->continuations);
            unsigned char low = lead->firstLow;
            unsigned char high = lead->firstHigh;
            int taken = 0;
            while (taken < lead->continuations && next < input.size()) {
                const auto continuation = static_cast<unsigned char>(input[next]);
                if (continuation < low || continuation > high) {
                    break;
                }
                point = (point << 6) | (continuation & 0x3F);
                ++next;
                ++taken;
                low = 0x80;
                high = 0xBF;
            }
            complete = taken == lead->continuations;
        }
        if (complete) {
            PutCodePoint(out, point);
        } else {
            valid = false;
            if (stopAtInvalid) {
                return false;
            }
            out.Put(kReplacement);
        }
        at = next;
    }
    return valid;
}

void PutUtf8(Output<char> &out, char32_t point)
{
    if (point < 0x80) {
        out.Put(static_cast<char>(point));
    } else if (point < 0x800) {
        out.Put(static_cast<char>(0xC0 | (point >> 6)));
        out.Put(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.Put(static_cast<char>(0xE0 | (point >> 12)));
        out.Put(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.Put(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.Put(static_cast<char>(0xF0 | (point >> 18)));
        out.Put(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.Put(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.Put(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

// Encodes UTF-16 as UTF-8; a surrogate without its other half becomes U+FFFD. False as for
// DecodeUtf8.
bool EncodeUtf8(std::u16string_view input, Output<char> &out, bool stopAtInvalid)
{
    bool valid = true;
    for (size_t at = 0; at < input.size(); ++at) {
        const char16_t unit = input[at];
        char32_t point = unit;
        if (IsHighSurrogate(unit) && at + 1 < input.size() && IsLowSurrogate(input[at + 1])) {
            point = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{input[at + 1]} - 0xDC00);
            ++at;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            valid = false;
            if (stopAtInvalid) {
                return false;
            }
            point = kReplacement;
        }
        PutUtf8(out, point);
    }
    return valid;
}

// Each UTF-16 unit is one character of the single-byte page, a surrogate included, so a
// character beyond the basic plane takes two default characters. There is no best-fit
// mapping: a character the page lacks becomes the default character, never a look-alike
// (a look-alike quote or slash would change what the text means to whoever parses it).
bool EncodeWestern(std::u16string_view input, Output<char> &out, char defaultChar)
{
    bool usedDefault = false;
    for (char16_t unit : input) {
        std::optional<char> byte = UnicodeToWestern(unit);
        usedDefault |= !byte;
        out.Put(byte.value_or(defaultChar));
    }
    return usedDefault;
}

// The count a conversion returns, or 0 with the last error when it did not fit.
template <typename Unit>
int Finish(const Output<Unit> &out)
{
    if (out.Overflowed()) {
        return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
    }
    if (out.Count() > INT_MAX) {
        return Fail(ERROR_ARITHMETIC_OVERFLOW, 0);
    }
    return static_cast<int>(out.Count());
}

} // namespace

} // namespace win32

using win32::Fail;
using win32::Page;

extern "C" UINT WINAPI GetACP(void)
{
    return win32::kWestern;
}

extern "C" BOOL WINAPI IsValidCodePage(UINT CodePage)
{
    return CodePage == win32::kWestern || CodePage == CP_UTF8;
}

extern "C" int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, PCSTR lpMultiByteStr, int cbMultiByte,
                                          LPWSTR lpWideCharStr, int cchWideChar)
{
    std::optional<Page> page = win32::PageOf(CodePage);
    if (!page) {
        return Fail(ERROR_INVALID_PARAMETER, 0);
    }
    // The Western page has only precomposed characters: MB_PRECOMPOSED asks for what it does.
    const DWORD allowed = *page == Page::Utf8 ? MB_ERR_INVALID_CHARS : (MB_PRECOMPOSED | MB_ERR_INVALID_CHARS);
    if ((dwFlags & ~allowed) != 0) {
        return Fail(ERROR_INVALID_FLAGS, 0);
    }
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (lpWideCharStr == nullptr && cchWideChar != 0) ||
        static_cast<const void *>(lpMultiByteStr) == static_cast<const void *>(lpWideCharStr)) {
        return Fail(ERROR_INVALID_PARAMETER, 0);
    }
    // -1: a terminated string, whose terminator is converted too.
    const size_t length = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    const std::string_view input(lpMultiByteStr, length);

    win32::Output<char16_t> out(lpWideCharStr, cchWideChar);
    if (*page == Page::Utf8) {
        const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
        if (!win32::DecodeUtf8(input, out, strict) && strict) {
            return Fail(ERROR_NO_UNICODE_TRANSLATION, 0);
        }
    } else {
        // Every byte of the Western page is a character: nothing is invalid there.
        for (char byte : input) {
            out.Put(win32::WesternToUnicode(static_cast<unsigned char>(byte)));
        }
    }
    return win32::Finish(out);
}

extern "C" int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                          PSTR lpMultiByteStr, int cbMultiByte, PCSTR lpDefaultChar,
                                          LPBOOL lpUsedDefaultChar)
{
    std::optional<Page> page = win32::PageOf(CodePage);
    if (!page) {
        return Fail(ERROR_INVALID_PARAMETER, 0);
    }
    const DWORD allowed = *page == Page::Utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    if ((dwFlags & ~allowed) != 0) {
        return Fail(ERROR_INVALID_FLAGS, 0);
    }
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (lpMultiByteStr == nullptr && cbMultiByte != 0) ||
        static_cast<const void *>(lpMultiByteStr) == static_cast<const void *>(lpWideCharStr)) {
        return Fail(ERROR_INVALID_PARAMETER, 0);
    }
    // UTF-8 has every character: a default character has no meaning there.
    if (*page == Page::Utf8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr)) {
        return Fail(ERROR_INVALID_PARAMETER, 0);
    }
    const size_t length =
        cchWideChar == -1 ? std::u16string_view(lpWideCharStr).size() + 1 : static_cast<size_t>(cchWideChar);
    const std::u16string_view input(lpWideCharStr, length);

    win32::Output<char> out(lpMultiByteStr, cbMultiByte);
    if (*page == Page::Utf8) {
        const bool strict = (dwFlags & WC_ERR_INVALID_CHARS) != 0;
        if (!win32::EncodeUtf8(input, out, strict) && strict) {
            return Fail(ERROR_NO_UNICODE_TRANSLATION, 0);
        }
    } else {
        const bool usedDefault = win32::EncodeWestern(input, out, lpDefaultChar != nullptr ? *lpDefaultChar : '?');
        if (lpUsedDefaultChar != nullptr) {
            *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
        }
    }
    return win32::Finish(out);
}
