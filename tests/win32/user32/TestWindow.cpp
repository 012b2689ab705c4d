#include "TestWindow.h"

#include <algorithm>

void TestWindow::RegisterClass()
{
    static const ATOM atom = [] {
        WNDCLASSW description{};
        description.lpfnWndProc = &TestWindow::Procedure;
        description.lpszClassName = kClassName;
        return RegisterClassW(&description);
    }();
    ASSERT_NE(atom, 0) << "RegisterClassW failed with " << GetLastError();
}

TestWindow::TestWindow(Handler handler, HWND parent, DWORD style, DWORD exStyle, HMENU menuOrId)
    : handler_(std::move(handler))
{
    RegisterClass();
    handle_ = CreateWindowExW(exStyle, kClassName, u"test", style, 0, 0, 0, 0, parent, menuOrId, nullptr, this);
    EXPECT_NE(handle_, nullptr) << "CreateWindowExW failed with " << GetLastError();
}

TestWindow::TestWindow(MayFail, Handler handler) : handler_(std::move(handler))
{
    RegisterClass();
    handle_ = CreateWindowExW(0, kClassName, u"test", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, this);
}

TestWindow::~TestWindow()
{
    if (IsWindow(handle_)) {
        DestroyWindow(handle_);
    }
}

std::vector<Received> TestWindow::Log() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return log_;
}

std::vector<UINT> TestWindow::Messages(std::vector<UINT> ignored) const
{
    std::vector<UINT> numbers;
    for (const Received &received : Log()) {
        if (std::find(ignored.begin(), ignored.end(), received.message) == ignored.end()) {
            numbers.push_back(received.message);
        }
    }
    return numbers;
}

size_t TestWindow::Count(UINT message) const
{
    std::vector<Received> log = Log();
    return static_cast<size_t>(
        std::count_if(log.begin(), log.end(), [&](const Received &r) { return r.message == message; }));
}

void TestWindow::SetHandler(Handler handler)
{
    std::lock_guard<std::mutex> hold(lock_);
    handler_ = std::move(handler);
}

LRESULT CALLBACK TestWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto *create = reinterpret_cast<CREATESTRUCTW *>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto *self = reinterpret_cast<TestWindow *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    return self != nullptr ? self->Receive(window, message, wParam, lParam)
                           : DefWindowProcW(window, message, wParam, lParam);
}

LRESULT TestWindow::Receive(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Handler handler;
    {
        std::lock_guard<std::mutex> hold(lock_);
        log_.push_back({window, message, wParam, lParam, GetCurrentThreadId()});
        handler = handler_;
    }
    if (handler) {
        if (std::optional<LRESULT> answer = handler(window, message, wParam, lParam)) {
            return *answer;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

WindowOnThread::WindowOnThread(TestWindow::Handler handler)
{
    thread_ = std::thread([this, serve = std::move(handler)]() mutable {
        TestWindow window(std::move(serve));
        handle_ = window.Handle();
        threadId_ = GetCurrentThreadId();
        ready_.release();
        PumpUntil([this] { return stop_.load(); }, std::chrono::minutes(1));
    });
    ready_.acquire();
}

WindowOnThread::~WindowOnThread()
{
    stop_ = true;
    PostMessageW(handle_, WM_NULL, 0, 0); // wakes the loop to see it
    thread_.join();
}

bool PumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (done()) {
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
    }
}

void PumpFor(std::chrono::milliseconds length)
{
    PumpUntil([] { return false; }, length);
}
