// The program's entry: one panel per logon session. A second start raises the running panel
// and ends with -1; the panel's own run ends with 0 however its dialog was closed, and with 1,
// saying so, when its dialog could not be opened at all (no display, for one): a silent 0 would
// tell whoever started it that the panel had been shown.
#include "ControlPanelDialog.h"
#include "DecimalText.h"

#include <CrossProcessLock.h>

#include <windows.h>

#include <memory>
#include <string>

namespace {

constexpr char16_t kWindowTitle[] = u"Vexlo ASIO Control Panel";

// Taken once and held until the process ends.
bool HoldSingleInstanceLock()
{
    static const std::unique_ptr<CrossProcessLock> lock = TryAcquire(kControlPanelLockName);
    return lock != nullptr;
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int)
{
    if (!HoldSingleInstanceLock()) {
        if (HWND running = FindWindowW(nullptr, kWindowTitle)) {
            SetForegroundWindow(running);
        }
        return -1;
    }
    auto dialog = std::make_unique<CControlPanelImpl>(instance);
    const INT_PTR result = dialog->DoModal(GetActiveWindow());
    const DWORD error = GetLastError();
    dialog.reset();
    if (result == -1) {
        const std::u16string text = u"The control panel could not open its window (error " + DecimalText(error) +
                                    u"). Start it from your desktop session; if it still fails, reinstall the "
                                    u"driver package.";
        MessageBoxW(nullptr, text.c_str(), kWindowTitle, MB_OK | MB_ICONERROR);
        return 1;
    }
    return 0;
}
