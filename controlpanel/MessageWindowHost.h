// A hidden message-only window of the thread that makes it, dispatching the messages of its
// table to their handlers: the device watcher hears device-interface notifications through one.
#pragma once

#include <windows.h>

#include <functional>
#include <map>

class MessageWindowHost {
public:
    using Handler = std::function<LRESULT(WPARAM, LPARAM)>;
    using Table = std::map<UINT, Handler>;

    // The window of class "MessageWindow" (registered on first use in the process); no window
    // when it cannot be made, which Handle() shows as null.
    explicit MessageWindowHost(Table table);
    // Messages that still arrive go to the default window procedure from here on.
    ~MessageWindowHost();
    MessageWindowHost(const MessageWindowHost &) = delete;
    MessageWindowHost &operator=(const MessageWindowHost &) = delete;

    HWND Handle() const { return window_; }

private:
    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND window_ = nullptr;
    Table table_;
};
