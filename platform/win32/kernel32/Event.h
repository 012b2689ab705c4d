// Events: a kernel object backed by an eventfd, which is also what the device host is handed
// when a request names the event, so a driver's KeSetEvent writes the same counter that the
// waiting thread here polls. The event is signalled while the counter is non-zero.
#pragma once

#include <win32/Objects.h>

#include <devhost/UniqueFd.h>

#include <winbase.h>

#include <functional>
#include <memory>
#include <string_view>

namespace win32 {

class Event final : public Waitable {
public:
    // A new event of this process; null with the last error set when no eventfd is left.
    static std::shared_ptr<Event> Create(bool manualReset, bool initialState);
    // An event on a counter shared with another party (a named event the device host keeps);
    // `onLastClose` runs when the last handle here is closed.
    Event(devhost::UniqueFd counter, bool manualReset, std::function<void()> onLastClose = {})
        : counter_(std::move(counter)), manualReset_(manualReset), onLastClose_(std::move(onLastClose))
    {
    }
    ~Event() override
    {
        if (onLastClose_) {
            onLastClose_();
        }
    }

    void Set();
    void Reset();

    // A satisfied wait consumes an auto-reset event's signal (all of the counter, so one wait
    // is released however often it was set) and leaves a manual-reset one set.
    Acquisition TryAcquire() override;
    void Restore() override;
    int PollDescriptor() const override { return counter_.Get(); }

    std::optional<devhost::protocol::ObjectType> HostType() const override
    {
        return devhost::protocol::ObjectType::Event;
    }
    int HostDescriptor() const override { return counter_.Get(); }

private:
    devhost::UniqueFd counter_;
    bool manualReset_;
    std::function<void()> onLastClose_;
};

struct EventRequest {
    bool create; // false: open an existing one
    bool manualReset;
    bool initialState;
    DWORD access;
};

// Creates or opens the named event `name` of the logon session; its handle, or null with the
// last error set.
HANDLE NamedEvent(std::u16string_view name, const EventRequest &request);

} // namespace win32
