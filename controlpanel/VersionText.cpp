#include "VersionText.h"

#include "DecimalText.h"

#include <windows.h>

#include <vector>

namespace {

constexpr char16_t kPluginFileName[] = u"Vexlo ASIO Plugin.dll";

bool IsSeparator(char16_t unit)
{
    return unit == u'\\' || unit == u'/';
}

} // namespace

std::u16string GetFileVersionText(const std::u16string &path)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        return u"Error";
    }
    std::vector<std::byte> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
        return u"Error";
    }
    void *value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), u"\\", &value, &length) || value == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO)) {
        return u"Error";
    }
    const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(value);
    return DecimalText(HIWORD(fixed->dwFileVersionMS)) + u"." + DecimalText(LOWORD(fixed->dwFileVersionMS)) + u"." +
           DecimalText(HIWORD(fixed->dwFileVersionLS));
}

std::u16string PluginVersionText(const std::u16string &programPath)
{
    const std::u16string panelVersion = GetFileVersionText(programPath);

    // The folder without trailing separators, joined to the file name with the separator the
    // path itself uses.
    const size_t last = programPath.find_last_of(u"\\/");
    size_t folderEnd = last == std::u16string::npos ? 0 : last;
    while (folderEnd > 0 && IsSeparator(programPath[folderEnd - 1])) {
        --folderEnd;
    }
    const char16_t separator = last == std::u16string::npos ? u'\\' : programPath[last];
    const std::u16string pluginPath = programPath.substr(0, folderEnd) + separator + kPluginFileName;
    const std::u16string pluginVersion = GetFileVersionText(pluginPath);

    if (pluginVersion == panelVersion) {
        return pluginVersion;
    }
    return pluginVersion + u" (MISMATCH! Panel: " + panelVersion + u")";
}

std::u16string GetPluginVersionText()
{
    WCHAR path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return PluginVersionText(length == 0 || length >= MAX_PATH ? std::u16string() : std::u16string(path, length));
}
