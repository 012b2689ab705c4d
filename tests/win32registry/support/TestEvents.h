// Event handles for the registry tests, standing in for the Win32 handle table's events: each
// an eventfd, which is what RegNotifyChangeKeyValue hands the system. This file also provides
// the handle table's EventDescriptorOf for them.
#pragma once

#include <devhost/UniqueFd.h>

#include <windows.h>

#include <chrono>

namespace win32::test {

// An auto-reset event: a wait consumes the signal.
class TestEvent {
public:
    TestEvent();
    ~TestEvent();
    TestEvent(const TestEvent &) = delete;
    TestEvent &operator=(const TestEvent &) = delete;

    HANDLE Handle() const { return const_cast<TestEvent *>(this); }
    int Descriptor() const { return eventfd_.Get(); }
    // Whether it is signalled within `wait` (at once by default).
    bool Signalled(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

private:
    devhost::UniqueFd eventfd_;
};

} // namespace win32::test
