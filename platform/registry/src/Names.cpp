#include <registry/Names.h>

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <stdexcept>

namespace registry {
namespace {

// C.UTF-8 is built into glibc, so folding does not depend on which locales a machine has
// installed, nor on the locale a process has chosen.
locale_t UnicodeLocale()
{
    static const locale_t locale = [] {
        const locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
        if (made == locale_t{}) {
            throw std::runtime_error("registry: the C.UTF-8 locale is not available");
        }
        return made;
    }();
    return locale;
}

bool IsSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDFFF;
}

} // namespace

bool IsValidKeyName(std::u16string_view name) noexcept
{
    return !name.empty() && name.size() <= kMaxKeyNameLength &&
           std::none_of(name.begin(), name.end(), [](char16_t unit) { return unit == u'\\' || unit == u'\0'; });
}

bool IsValidValueName(std::u16string_view name) noexcept
{
    return name.size() <= kMaxValueNameLength && name.find(u'\0') == std::u16string_view::npos;
}

std::u16string FoldName(std::u16string_view name)
{
    const locale_t locale = UnicodeLocale();
    std::u16string folded(name);
    for (char16_t &unit : folded) {
        if (IsSurrogate(unit)) {
            continue;
        }
        // Keeping a unit whose upper case would need two units keeps folding one unit for one.
        const wint_t upper = towupper_l(unit, locale);
        if (upper <= 0xFFFF) {
            unit = static_cast<char16_t>(upper);
        }
    }
    return folded;
}

} // namespace registry
