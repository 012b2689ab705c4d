// Windows of the tests' own: each records every message its procedure gets, in order, and may
// answer some of them through a handler. The window keeps its TestWindow in its user data from
// WM_NCCREATE on, the way a program's window classes find their objects.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

struct Received {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD thread;
};

class TestWindow {
public:
    // Answers a message instead of the default procedure; nothing leaves it to the default.
    using Handler = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;

    static constexpr const WCHAR *kClassName = u"VexloTestWindow";
    // Registers the tests' class (once per process).
    static void RegisterClass();

    // Makes the window on the calling thread, which owns it; a message-only window by default.
    explicit TestWindow(Handler handler = {}, HWND parent = HWND_MESSAGE, DWORD style = 0, DWORD exStyle = 0,
                        HMENU menuOrId = nullptr);
    // For a window whose creation the handler may refuse: no handle is then no failure.
    struct MayFail {};
    TestWindow(MayFail, Handler handler);
    // Destroys it if it is still there (from the thread that made it).
    ~TestWindow();
    TestWindow(const TestWindow &) = delete;
    TestWindow &operator=(const TestWindow &) = delete;

    HWND Handle() const { return handle_; }
    std::vector<Received> Log() const;
    // The numbers of the messages received, in order, leaving out those in `ignored`.
    std::vector<UINT> Messages(std::vector<UINT> ignored = {}) const;
    size_t Count(UINT message) const;
    void SetHandler(Handler handler);

    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    LRESULT Receive(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    mutable std::mutex lock_;
    std::vector<Received> log_;
    Handler handler_;
    HWND handle_ = nullptr;
};

// A window made by a thread of its own, which serves it from its message loop until the object
// goes; the window then goes with its thread.
class WindowOnThread {
public:
    explicit WindowOnThread(TestWindow::Handler handler = {});
    ~WindowOnThread();
    WindowOnThread(const WindowOnThread &) = delete;
    WindowOnThread &operator=(const WindowOnThread &) = delete;

    HWND Handle() const { return handle_; }
    DWORD Thread() const { return threadId_; }

private:
    std::atomic<bool> stop_{false};
    std::binary_semaphore ready_{0};
    HWND handle_ = nullptr;
    DWORD threadId_ = 0;
    std::thread thread_;
};

// Runs the calling thread's message loop (PeekMessageW, TranslateMessage, DispatchMessageW,
// MsgWaitForMultipleObjects) until `done` holds or `limit` passes; whether it held.
bool PumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Runs it for `length`, whatever comes.
void PumpFor(std::chrono::milliseconds length);
