// Locales: the user's and the system's default (US English) and each thread's own locale.
#include <win32/LastError.h>

#include <winnls.h>

#include <algorithm>
#include <iterator>

namespace win32 {

namespace {

constexpr LCID kEnglishUnitedStates = 0x0409;

// The locales this system carries: those whose ANSI code page is the Western one, the only
// single-byte page it has, so that a thread's code page (CP_THREAD_ACP) is always one it can
// convert. Language ids with the default sort order, grouped by language.
constexpr LCID kLocales[] = {
    0x007F,                                         // invariant
    0x0403,                                         // Catalan
    0x0406,                                         // Danish
    0x0407, 0x0807, 0x0C07, 0x1007, 0x1407,         // German: DE, CH, AT, LU, LI
    0x0409, 0x0809, 0x0C09, 0x1009, 0x1409, 0x1809, // English: US, GB, AU, CA, NZ, IE
    0x040A, 0x080A, 0x0C0A,                         // Spanish: traditional sort, MX, modern sort
    0x040B,                                         // Finnish
    0x040C, 0x080C, 0x0C0C, 0x100C, 0x140C,         // French: FR, BE, CA, CH, LU
    0x040F,                                         // Icelandic
    0x0410, 0x0810,                                 // Italian: IT, CH
    0x0413, 0x0813,                                 // Dutch: NL, BE
    0x0414, 0x0814,                                 // Norwegian: Bokmål, Nynorsk
    0x0416, 0x0816,                                 // Portuguese: BR, PT
    0x041D, 0x081D,                                 // Swedish: SE, FI
    0x0421,                                         // Indonesian
    0x042D,                                         // Basque
    0x0436,                                         // Afrikaans
    0x0438,                                         // Faroese
    0x043E,                                         // Malay
    0x0441,                                         // Swahili
    0x0456,                                         // Galician
};

bool IsInstalled(LCID locale)
{
    return std::find(std::begin(kLocales), std::end(kLocales), locale) != std::end(kLocales);
}

// A new thread starts in the user's locale.
thread_local LCID threadLocale = kEnglishUnitedStates;

} // namespace

} // namespace win32

extern "C" LCID WINAPI GetUserDefaultLCID(void)
{
    return win32::kEnglishUnitedStates;
}

extern "C" LCID WINAPI GetSystemDefaultLCID(void)
{
    return win32::kEnglishUnitedStates;
}

extern "C" LCID WINAPI GetThreadLocale(void)
{
    return win32::threadLocale;
}

// The two defaults stand for the locales they name, which the thread then has: a later
// GetThreadLocale gives the locale itself, as it does on the system.
extern "C" BOOL WINAPI SetThreadLocale(LCID Locale)
{
    if (Locale == LOCALE_SYSTEM_DEFAULT) {
        Locale = GetSystemDefaultLCID();
    } else if (Locale == LOCALE_USER_DEFAULT) {
        Locale = GetUserDefaultLCID();
    }
    if (!win32::IsInstalled(Locale)) {
        return win32::Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    win32::threadLocale = Locale;
    return TRUE;
}
