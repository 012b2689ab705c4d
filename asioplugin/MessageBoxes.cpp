#include "MessageBoxes.h"

#include <wil/resource.h>

#include <windows.h>

#include <atomic>
#include <memory>

namespace {

constexpr char16_t kCaption[] = u"Vexlo Thunderbolt ASIO";
// No owner window: the host's is not known here. Kept in front of the host's windows, so that a
// message the user must act on is not hidden behind them.
constexpr UINT kStyle = MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST;

// Boxes on threads of their own that are still up; the module is not unloaded under them.
std::atomic<int> openBoxes{0};

struct AsyncMessage {
    HMODULE plugin; // the reference that keeps the plug-in loaded while the box is up
    std::u16string text;
};

DWORD WINAPI ShowThenLetThePluginGo(LPVOID parameter)
{
    HMODULE plugin = nullptr;
    {
        std::unique_ptr<AsyncMessage> message(static_cast<AsyncMessage *>(parameter));
        showMessage(message->text);
        plugin = message->plugin;
    }
    --openBoxes;
    // The module may go with this reference, so the thread leaves its code as it drops it.
    FreeLibraryAndExitThread(plugin, 0);
}

} // namespace

void showMessage(const std::u16string &text) noexcept
{
    MessageBoxW(nullptr, text.c_str(), kCaption, kStyle);
}

bool showMessageAsync(const std::u16string &text)
{
    auto message = std::make_unique<AsyncMessage>(AsyncMessage{nullptr, text});
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ShowThenLetThePluginGo),
                            &message->plugin)) {
        return false;
    }
    // Detached: its handle closes here, and nobody waits for the user.
    ++openBoxes;
    wil::UniqueObject thread(CreateThread(nullptr, 0, ShowThenLetThePluginGo, message.get(), 0, nullptr));
    if (!thread) {
        --openBoxes;
        FreeLibrary(message->plugin);
        return false;
    }
    (void)message.release();
    return true;
}

bool messageBoxesOpen() noexcept
{
    return openBoxes.load() != 0;
}
