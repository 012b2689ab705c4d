#include "MessageWindowHost.h"

namespace {

constexpr char16_t kClassName[] = u"MessageWindow";

} // namespace

MessageWindowHost::MessageWindowHost(Table table) : table_(std::move(table))
{
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &MessageWindowHost::WindowProcedure;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kClassName;
    // A class already registered in the process is simply used.
    RegisterClassW(&windowClass);
    window_ = CreateWindowExW(0, kClassName, kClassName, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, this);
}

MessageWindowHost::~MessageWindowHost()
{
    if (window_ == nullptr) {
        return;
    }
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    table_.clear();
    DestroyWindow(window_);
}

LRESULT CALLBACK MessageWindowHost::WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        const auto *creation = reinterpret_cast<const CREATESTRUCTW *>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    }
    auto *host = reinterpret_cast<MessageWindowHost *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (host == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    const auto entry = host->table_.find(message);
    if (entry == host->table_.end()) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    // A copy: the handler may change the table while it runs.
    const Handler handler = entry->second;
    return handler(wParam, lParam);
}
