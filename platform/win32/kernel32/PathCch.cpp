// Path helpers with buffer sizes. Paths are this machine's paths carried as UTF-16: `/` and `\`
// both separate elements, and a path keeps the separators it was written with. The roots of the
// system's own forms (a drive, \\server\share, \\?\) are recognised as well, so that a path in
// either form loses no more than its last element.
#include <pathcch.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

constexpr std::u16string_view kVerbatim = u"\\\\?\\";
constexpr std::u16string_view kVerbatimUnc = u"\\\\?\\UNC\\";

bool IsSeparator(char16_t unit)
{
    return unit == u'/' || unit == u'\\';
}

bool StartsWithDrive(std::u16string_view path)
{
    return path.size() >= 2 && path[1] == u':' &&
           ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
}

// Where the `count` elements that begin at `from` end (the separators between them included).
size_t EndOfElements(std::u16string_view path, size_t from, int count)
{
    size_t at = from;
    for (int element = 0; element < count; ++element) {
        if (element > 0) {
            if (at == path.size()) {
                break;
            }
            ++at;
        }
        while (at < path.size() && !IsSeparator(path[at])) {
            ++at;
        }
    }
    return at;
}

// How much of the path is its root, which removing elements leaves alone: `/`, `C:\`, `C:`,
// `\\server\share`, `\\?\C:\`, `\\?\UNC\server\share`, or nothing for a relative path.
size_t RootLength(std::u16string_view path)
{
    if (path.starts_with(kVerbatimUnc)) {
        return EndOfElements(path, kVerbatimUnc.size(), 2);
    }
    if (path.starts_with(kVerbatim)) {
        std::u16string_view rest = path.substr(kVerbatim.size());
        if (StartsWithDrive(rest)) {
            return kVerbatim.size() + (rest.size() > 2 && IsSeparator(rest[2]) ? 3 : 2);
        }
        // A volume or another device: its name and the separator after it.
        size_t end = EndOfElements(path, kVerbatim.size(), 1);
        return end < path.size() ? end + 1 : end;
    }
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        return EndOfElements(path, 2, 2);
    }
    if (StartsWithDrive(path)) {
        return path.size() > 2 && IsSeparator(path[2]) ? 3 : 2;
    }
    return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

// The path in a buffer of `capacity` units; none when it is not terminated there. Reads no
// further than the terminator.
std::optional<std::u16string_view> TerminatedIn(PCWSTR buffer, size_t capacity)
{
    for (size_t length = 0; length < capacity; ++length) {
        if (buffer[length] == u'\0') {
            return std::u16string_view(buffer, length);
        }
    }
    return std::nullopt;
}

// The separator to put between a path and what is appended: the one the path ends its last
// element with, else the one the appended part uses, else this machine's own (a drive's is
// the system's).
char16_t SeparatorFor(std::u16string_view path, std::u16string_view more)
{
    for (auto unit = path.rbegin(); unit != path.rend(); ++unit) {
        if (IsSeparator(*unit)) {
            return *unit;
        }
    }
    for (char16_t unit : more) {
        if (IsSeparator(unit)) {
            return unit;
        }
    }
    return StartsWithDrive(path) ? u'\\' : u'/';
}

} // namespace

extern "C" HRESULT WINAPI PathCchRemoveFileSpec(PWSTR pszPath, size_t cchPath)
{
    if (pszPath == nullptr || cchPath == 0 || cchPath > PATHCCH_MAX_CCH) {
        return E_INVALIDARG;
    }
    std::optional<std::u16string_view> path = TerminatedIn(pszPath, cchPath);
    if (!path) {
        return E_INVALIDARG;
    }
    const size_t root = RootLength(*path);
    if (root >= path->size()) {
        return S_FALSE;
    }
    // The last element goes with the separator before it; a trailing separator alone is an
    // empty last element.
    size_t cut = root;
    for (size_t at = path->size(); at > root; --at) {
        if (IsSeparator((*path)[at - 1])) {
            cut = at - 1;
            break;
        }
    }
    pszPath[cut] = u'\0';
    return S_OK;
}

extern "C" HRESULT WINAPI PathCchAppendEx(PWSTR pszPath, size_t cchPath, PCWSTR pszMore, ULONG dwFlags)
{
    if (pszPath == nullptr || pszMore == nullptr || cchPath == 0 || cchPath > PATHCCH_MAX_CCH ||
        (dwFlags & ~static_cast<ULONG>(PATHCCH_ALLOW_LONG_PATHS)) != 0) {
        return E_INVALIDARG;
    }
    std::optional<std::u16string_view> path = TerminatedIn(pszPath, cchPath);
    if (!path) {
        return E_INVALIDARG;
    }
    const size_t limit = (dwFlags & PATHCCH_ALLOW_LONG_PATHS) != 0 ? PATHCCH_MAX_CCH : MAX_PATH;
    std::optional<std::u16string_view> more = TerminatedIn(pszMore, PATHCCH_MAX_CCH);
    if (!more) {
        return PATHCCH_E_FILENAME_TOO_LONG;
    }

    // A UNC or \\?\ path is complete in itself and takes the place of the path, as anything
    // does in place of an empty one; anything else is appended, its leading separators dropped.
    const bool replaces = path->empty() || (more->size() >= 2 && IsSeparator((*more)[0]) && IsSeparator((*more)[1]));
    size_t keep = path->size();
    std::u16string_view appended = *more;
    char16_t separator = u'\0';
    if (replaces) {
        keep = 0;
    } else {
        appended.remove_prefix(std::min(appended.find_first_not_of(u"/\\"), appended.size()));
        if (!appended.empty() && !IsSeparator(path->back())) {
            separator = SeparatorFor(*path, appended);
        }
    }
    const size_t length = keep + (separator != u'\0' ? 1 : 0) + appended.size();
    if (length + 1 > limit) {
        return PATHCCH_E_FILENAME_TOO_LONG;
    }
    if (length + 1 > cchPath) {
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    // The appended part may lie in the caller's buffer itself: it moves first.
    const size_t start = keep + (separator != u'\0' ? 1 : 0);
    std::memmove(pszPath + start, appended.data(), appended.size() * sizeof(WCHAR));
    if (separator != u'\0') {
        pszPath[keep] = separator;
    }
    pszPath[length] = u'\0';
    return S_OK;
}

extern "C" HRESULT WINAPI PathCchAppend(PWSTR pszPath, size_t cchPath, PCWSTR pszMore)
{
    return PathCchAppendEx(pszPath, cchPath, pszMore, PATHCCH_NONE);
}
