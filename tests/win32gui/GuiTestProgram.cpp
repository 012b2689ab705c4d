// The test dialog and the message box in a process of their own, for the tests that need a
// second process or a restart:
//   gui_test_program show [placement-file]   the dialog; restores the placement from the file
//                                            at its first WM_SHOWWINDOW and stores it there
//                                            after each move; exits with the dialog's result
//   gui_test_program messagebox TEXT CAPTION  a message box; exits with its answer
//   gui_test_program raise TITLE              FindWindowW and SetForegroundWindow; 0 when found
//   gui_test_program nodisplay                what works without a display; 0 when all does
#include "TestDialogProcedure.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::u16string Wide(const char *text)
{
    std::u16string wide;
    for (const char *p = text; *p != '\0'; ++p) {
        wide.push_back(static_cast<unsigned char>(*p)); // the tests pass ASCII
    }
    return wide;
}

int Show(const char *placementFile)
{
    gui_test::TestDialog dialog;
    if (placementFile != nullptr) {
        std::string path = placementFile;
        dialog.onShow = [path](HWND window) {
            std::ifstream in(path, std::ios::binary);
            std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (bytes.size() >= sizeof(WINDOWPLACEMENT)) {
                WINDOWPLACEMENT placement;
                std::memcpy(&placement, bytes.data(), sizeof(placement));
                SetWindowPlacement(window, &placement);
            }
        };
        dialog.onExitSizeMove = [path](HWND window) {
            WINDOWPLACEMENT placement{};
            placement.length = sizeof(placement);
            if (GetWindowPlacement(window, &placement)) {
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char *>(&placement), sizeof(placement));
            }
        };
    }
    INT_PTR result = gui_test::RunTestDialog(dialog);
    // What reached the dialog, for a test that wonders why it ended.
    for (const std::string &line : dialog.log.Lines()) {
        std::fprintf(stderr, "dialog: %s\n", line.c_str());
    }
    return static_cast<int>(result);
}

int NoDisplay()
{
    int failures = 0;
    SetLastError(0);
    INT_PTR result = gui_test::RunTestDialog(*new gui_test::TestDialog);
    if (result != -1 || GetLastError() != ERROR_DEVICE_NOT_CONNECTED) {
        std::fprintf(stderr, "DialogBoxIndirectParamW gave %lld with error %u\n", static_cast<long long>(result),
                     GetLastError());
        ++failures;
    }
    WNDCLASSW description{};
    description.lpfnWndProc = DefWindowProcW;
    description.lpszClassName = u"NoDisplayMessages";
    RegisterClassW(&description);
    HWND messages =
        CreateWindowExW(0, u"NoDisplayMessages", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    MSG message{};
    if (messages == nullptr || !PostMessageW(messages, WM_APP, 7, 0) ||
        !PeekMessageW(&message, messages, 0, 0, PM_REMOVE) || message.message != WM_APP || message.wParam != 7) {
        std::fprintf(stderr, "a message-only window did not work without a display\n");
        ++failures;
    }
    HWND visible = CreateWindowExW(0, u"NoDisplayMessages", u"Seen", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, nullptr,
                                   nullptr, nullptr, nullptr);
    if (visible != nullptr || GetLastError() != ERROR_DEVICE_NOT_CONNECTED) {
        std::fprintf(stderr, "a visible window was made without a display\n");
        ++failures;
    }
    if (MessageBoxW(nullptr, u"Shown as text", u"No display", MB_OK) != IDOK) {
        std::fprintf(stderr, "the message box did not answer IDOK\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "show") {
        return Show(argc > 2 ? argv[2] : nullptr);
    }
    if (mode == "messagebox" && argc == 4) {
        return MessageBoxW(nullptr, Wide(argv[2]).c_str(), Wide(argv[3]).c_str(), MB_OK);
    }
    if (mode == "raise" && argc == 3) {
        HWND found = FindWindowW(nullptr, Wide(argv[2]).c_str());
        return found != nullptr && SetForegroundWindow(found) ? 0 : 1;
    }
    if (mode == "nodisplay") {
        return NoDisplay();
    }
    std::fprintf(stderr, "usage: %s show [placement-file] | messagebox TEXT CAPTION | raise TITLE | nodisplay\n",
                 argv[0]);
    return 2;
}
