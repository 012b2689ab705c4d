// The test dialog's behaviour, shared by the in-process tests and the helper program: it fills
// its list with twenty items, adds "Always on top" to its system menu, shows a reading in its
// edit, ends with the id of OK or Cancel, and reports what reached it.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace gui_test {

inline constexpr UINT kAlwaysOnTop = 0x8001;
inline constexpr int kListItems = 20;
// Sent to the dialog: answers with the control that has the focus on the dialog's thread.
inline constexpr UINT kQueryFocus = WM_APP + 1;

// What reached the dialog, one line each: "command <id> <code>", "syscommand <id>",
// "entersizemove", "exitsizemove", "showwindow".
class DialogLog {
public:
    void Add(std::string line);
    // Waits up to `timeout` for a line equal to `line`; false when it did not come.
    bool WaitFor(const std::string &line, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<std::string> Lines();

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

struct TestDialog {
    DialogLog log;
    HWND window = nullptr;            // set at WM_INITDIALOG
    std::function<void(HWND)> onShow; // at the first WM_SHOWWINDOW
    std::function<void(HWND)> onExitSizeMove;
    std::mutex readyLock;
    std::condition_variable readyChanged;
    bool shown = false;
};

// Runs the dialog of the test template modally; the dialog's result. `dialog` lives across it.
INT_PTR RunTestDialog(TestDialog &dialog, HWND owner = nullptr);
// Waits until the dialog is on the screen; its window, or null after 10 s.
HWND WaitUntilShown(TestDialog &dialog);

// The template's bytes, from the program's own resources.
std::span<const std::byte> TestTemplate();

} // namespace gui_test
