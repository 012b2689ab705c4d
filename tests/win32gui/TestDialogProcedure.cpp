#include "TestDialogProcedure.h"

#include "TestDialog.h"

#include <string>

namespace gui_test {
namespace {

TestDialog *current = nullptr; // one test dialog at a time

INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM)
{
    TestDialog &dialog = *current;
    switch (message) {
    case WM_INITDIALOG: {
        dialog.window = window;
        HWND list = GetDlgItem(window, IDC_TEST_LIST);
        for (int i = 1; i <= kListItems; ++i) {
            std::u16string text = u"Item ";
            for (char c : std::to_string(i)) {
                text.push_back(static_cast<char16_t>(c));
            }
            auto index = SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
            SendMessageW(list, CB_SETITEMDATA, static_cast<WPARAM>(index), i * 100);
        }
        SendMessageW(list, CB_SETCURSEL, 0, 0);
        HINSTANCE instance = GetModuleHandleW(nullptr);
        SetClassLongPtrW(window, GCLP_HICON,
                         reinterpret_cast<LONG_PTR>(LoadIconW(instance, MAKEINTRESOURCEW(IDI_TEST_ICON))));
        SetDlgItemTextW(window, IDC_TEST_EDIT, u"  42% (57%)");
        HMENU menu = GetSystemMenu(window, FALSE);
        InsertMenuW(menu, 0, MF_BYPOSITION | MF_STRING, kAlwaysOnTop, u"Always on top");
        InsertMenuW(menu, 1, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
        return TRUE;
    }
    case WM_SHOWWINDOW:
        if (wParam) {
            dialog.log.Add("showwindow");
            if (dialog.onShow) {
                dialog.onShow(window);
            }
            std::lock_guard guard(dialog.readyLock);
            dialog.shown = true;
            dialog.readyChanged.notify_all();
        }
        return FALSE;
    case WM_COMMAND:
        dialog.log.Add("command " + std::to_string(LOWORD(wParam)) + " " + std::to_string(HIWORD(wParam)));
        if (HIWORD(wParam) == BN_CLICKED && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
            EndDialog(window, LOWORD(wParam));
            return TRUE;
        }
        if (LOWORD(wParam) == IDC_TEST_LIST && HIWORD(wParam) == CBN_SELCHANGE) {
            auto selected = SendMessageW(GetDlgItem(window, IDC_TEST_LIST), CB_GETCURSEL, 0, 0);
            dialog.log.Add("selected " + std::to_string(selected));
        }
        return TRUE;
    case WM_SYSCOMMAND:
        if (wParam == kAlwaysOnTop) {
            dialog.log.Add("syscommand " + std::to_string(wParam));
            return TRUE;
        }
        return FALSE;
    case WM_ACTIVATE: dialog.log.Add(LOWORD(wParam) == WA_INACTIVE ? "inactive" : "active"); return FALSE;
    case kQueryFocus:
        // The focus is the dialog thread's own: a test on another thread asks for it.
        SetWindowLongPtrW(window, DWLP_MSGRESULT, reinterpret_cast<LONG_PTR>(GetFocus()));
        return TRUE;
    case WM_ENTERSIZEMOVE: dialog.log.Add("entersizemove"); return FALSE;
    case WM_EXITSIZEMOVE:
        dialog.log.Add("exitsizemove");
        if (dialog.onExitSizeMove) {
            dialog.onExitSizeMove(window);
        }
        return FALSE;
    default: return FALSE;
    }
}

} // namespace

void DialogLog::Add(std::string line)
{
    std::lock_guard guard(lock_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
}

bool DialogLog::WaitFor(const std::string &line, std::chrono::milliseconds timeout)
{
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout,
                             [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
}

std::vector<std::string> DialogLog::Lines()
{
    std::lock_guard guard(lock_);
    return lines_;
}

std::span<const std::byte> TestTemplate()
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(IDD_TEST_DIALOG), MAKEINTRESOURCEW(5));
    HGLOBAL loaded = found != nullptr ? LoadResource(instance, found) : nullptr;
    if (loaded == nullptr) {
        return {};
    }
    return {static_cast<const std::byte *>(LockResource(loaded)), SizeofResource(instance, found)};
}

INT_PTR RunTestDialog(TestDialog &dialog, HWND owner)
{
    current = &dialog;
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_TEST_DIALOG), owner, Procedure, 0);
}

HWND WaitUntilShown(TestDialog &dialog)
{
    std::unique_lock guard(dialog.readyLock);
    if (!dialog.readyChanged.wait_for(guard, std::chrono::seconds(10), [&] { return dialog.shown; })) {
        return nullptr;
    }
    return dialog.window;
}

} // namespace gui_test
