#include "TestEvents.h"

#include <EventDescriptor.h>

#include <poll.h>
#include <sys/eventfd.h>

#include <mutex>
#include <set>

namespace win32::test {
namespace {

std::mutex liveLock;
std::set<const TestEvent *> live;

} // namespace

TestEvent::TestEvent() : eventfd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    std::lock_guard<std::mutex> hold(liveLock);
    live.insert(this);
}

TestEvent::~TestEvent()
{
    std::lock_guard<std::mutex> hold(liveLock);
    live.erase(this);
}

bool TestEvent::Signalled(std::chrono::milliseconds wait)
{
    pollfd readable{eventfd_.Get(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(wait.count())) != 1) {
        return false;
    }
    eventfd_t drained;
    return ::eventfd_read(eventfd_.Get(), &drained) == 0;
}

} // namespace win32::test

int EventDescriptorOf(HANDLE event)
{
    using win32::test::TestEvent;
    std::lock_guard<std::mutex> hold(win32::test::liveLock);
    auto found = win32::test::live.find(static_cast<const TestEvent *>(event));
    return found == win32::test::live.end() ? -1 : (*found)->Descriptor();
}
