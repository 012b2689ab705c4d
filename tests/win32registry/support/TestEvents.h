// Auto-reset events for the registry tests, and a bounded look at whether one is signalled.
#pragma once

#include <windows.h>

#include <chrono>

namespace win32::test {

// An unnamed auto-reset event: a wait consumes the signal.
class TestEvent {
public:
    TestEvent() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~TestEvent() { CloseHandle(handle_); }
    TestEvent(const TestEvent &) = delete;
    TestEvent &operator=(const TestEvent &) = delete;

    HANDLE Handle() const { return handle_; }
    // Whether it is signalled within `wait` (at once by default).
    bool Signalled(std::chrono::milliseconds wait = std::chrono::milliseconds(0))
    {
        return WaitForSingleObject(handle_, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
    }

private:
    HANDLE handle_;
};

} // namespace win32::test
