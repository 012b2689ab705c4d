// The control panel program, started from the plug-in's own folder when the host asks for it.
#include "AsioPlugin.h"

#include "AsioPluginClass.h"
#include "AsioPluginGuard.h"

#include <windows.h>

#include <pathcch.h>
#include <shellapi.h>

namespace {

constexpr DWORD kPathLength = MAX_PATH;

bool startControlPanel()
{
    HMODULE plugin = GetModuleHandleW(kPluginFileName);
    if (plugin == nullptr) {
        return false;
    }
    WCHAR path[kPathLength] = {};
    const DWORD length = GetModuleFileNameW(plugin, path, kPathLength);
    if (length == 0 || length >= kPathLength) {
        return false;
    }
    // S_FALSE, nothing removed, is a failure too: there was no file name to replace.
    if (PathCchRemoveFileSpec(path, kPathLength) != S_OK ||
        FAILED(PathCchAppend(path, kPathLength, kControlPanelFileName))) {
        return false;
    }
    // The shell answers with a value above 32 once the program runs; nobody waits for it.
    const HINSTANCE started = ShellExecuteW(nullptr, u"open", path, nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(started) > 32;
}

} // namespace

ASIOError CAsioPlugin::controlPanel() noexcept
{
    return unserialised([] { return startControlPanel() ? ASE_OK : ASE_InvalidParameter; });
}
