// Auto-reset events for the registry tests, and a bounded look at whether one is signalled.
#pragma once

#include <wil/resource.h>

#include <windows.h>

#include <chrono>

namespace win32::test {

// An unnamed auto-reset event: a wait consumes the signal.
class TestEvent {
public:
    TestEvent() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

    HANDLE Handle() const { return handle_.get(); }
    // Whether it is signalled within `wait` (at once by default).
    bool Signalled(std::chrono::milliseconds wait = std::chrono::milliseconds(0))
    {
        return WaitForSingleObject(handle_.get(), static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
    }

private:
    wil::UniqueObject handle_;
};

} // namespace win32::test
