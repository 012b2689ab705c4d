// Device-interface notifications for a window. Each registration has a thread of its own that
// holds a subscription to its interface class on the device host and keeps the set of
// interfaces it knows present; every change to that set is sent to the window as
// WM_DEVICECHANGE, which the window's thread serves from its message loop as a sent message
// (with the broadcast record held until then). When the host goes away, every known interface
// is reported removed; the thread then looks for the host again and, once it answers, reports
// every interface it has as arrived. A registration made while no host runs does the same when
// one starts. Unregistering withdraws what was not delivered yet and stops the thread.
#include "Window.h"

#include <dbt.h>

#include <win32/InterfaceSubscription.h>
#include <win32/LastError.h>

#include <poll.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>

namespace user32 {

namespace {

// How often a registration looks for a device host while none answers.
constexpr int kReconnectMilliseconds = 200;

class Registration {
public:
    Registration(HWND window, const GUID &classGuid, Wakeup stop)
        : window_(window), classGuid_(classGuid), stop_(std::move(stop)), withdrawn_(std::make_shared<bool>(false))
    {
    }

    // Takes over the subscription opened while registering (none if no host answered), with
    // the interfaces present then.
    void Start(std::unique_ptr<win32::InterfaceSubscription> subscription, std::vector<std::u16string> present)
    {
        known_.insert(present.begin(), present.end());
        listener_ = std::thread([this, opened = std::move(subscription)]() mutable { Listen(std::move(opened)); });
    }

    // Under UserLock: nothing more is delivered, from now on.
    void Withdraw() { *withdrawn_ = true; }
    // Ends the thread; not under UserLock, which the thread may be waiting for.
    void Stop()
    {
        stop_.Signal();
        if (listener_.joinable()) {
            listener_.join();
        }
    }

private:
    void Listen(std::unique_ptr<win32::InterfaceSubscription> subscription);
    // Waits for the subscription's descriptor (or a time, with -1); false once told to stop.
    bool Wait(int descriptor, int milliseconds) const;
    void Apply(const win32::InterfaceSubscription::Change &change);
    void Deliver(bool arrived, const std::u16string &path) const;

    const HWND window_;
    const GUID classGuid_;
    const Wakeup stop_;
    const std::shared_ptr<bool> withdrawn_; // under UserLock
    std::set<std::u16string> known_;        // the listener's own
    std::thread listener_;
};

void Registration::Listen(std::unique_ptr<win32::InterfaceSubscription> subscription)
{
    for (;;) {
        while (!subscription) {
            if (!Wait(-1, kReconnectMilliseconds)) {
                return;
            }
            std::vector<std::u16string> present;
            std::string unreachable;
            subscription = win32::InterfaceSubscription::Open(classGuid_, present, unreachable);
            for (const std::u16string &path : subscription ? present : std::vector<std::u16string>()) {
                Apply({true, path});
            }
        }
        std::optional<std::vector<win32::InterfaceSubscription::Change>> changes = subscription->Take();
        if (!changes) {
            // The host has gone, and every device with it.
            for (const std::u16string &path : std::set<std::u16string>(known_)) {
                Apply({false, path});
            }
            subscription.reset();
            continue;
        }
        for (const win32::InterfaceSubscription::Change &change : *changes) {
            Apply(change);
        }
        if (!Wait(subscription->Descriptor(), -1)) {
            return;
        }
    }
}

bool Registration::Wait(int descriptor, int milliseconds) const
{
    pollfd descriptors[2] = {{stop_.Descriptor(), POLLIN, 0}, {descriptor, POLLIN, 0}};
    (void)::poll(descriptors, descriptor >= 0 ? 2 : 1, milliseconds);
    return (descriptors[0].revents & POLLIN) == 0;
}

// A change is reported once: an arrival of a known interface, or a removal of an unknown one,
// says nothing new (the list and the changes after it may overlap).
void Registration::Apply(const win32::InterfaceSubscription::Change &change)
{
    bool isNew = change.arrived ? known_.insert(change.path).second : known_.erase(change.path) == 1;
    if (isNew) {
        Deliver(change.arrived, change.path);
    }
}

void Registration::Deliver(bool arrived, const std::u16string &path) const
{
    auto sent = std::make_shared<SentMessage>(SentMessage{
        window_, WM_DEVICECHANGE, arrived ? WPARAM{DBT_DEVICEARRIVAL} : WPARAM{DBT_DEVICEREMOVECOMPLETE}, 0, nullptr});
    const size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(WCHAR);
    sent->record.resize(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)));
    DEV_BROADCAST_DEVICEINTERFACE_W header{static_cast<DWORD>(size), DBT_DEVTYP_DEVICEINTERFACE, 0, classGuid_, {}};
    std::memcpy(sent->record.data(), &header, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
    std::memcpy(sent->record.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), path.c_str(),
                (path.size() + 1) * sizeof(WCHAR));
    sent->lParam = reinterpret_cast<LPARAM>(sent->record.data());
    sent->withdrawn = withdrawn_;

    UserGuard hold(UserLock());
    if (*withdrawn_) {
        return;
    }
    // A window that has gone receives nothing; its registration stays until unregistered.
    if (std::shared_ptr<Window> window = WindowTable::Process().Find(window_)) {
        window->queue->Send(std::move(sent));
    }
}

// The registrations of the process, by the handle that stands for each. Never destroyed: one
// still open when the process exits keeps its thread to the end, which touches nothing that
// static destruction takes away.
std::map<HDEVNOTIFY, std::unique_ptr<Registration>> &Registrations()
{
    static auto *const registrations = new std::map<HDEVNOTIFY, std::unique_ptr<Registration>>;
    return *registrations;
}

// The filter's interface class; nothing, with ERROR_INVALID_PARAMETER, for a filter that is
// not a device-interface record of at least the record's size.
std::optional<GUID> ClassOfFilter(const void *filter)
{
    if (filter == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER, std::optional<GUID>());
    }
    DEV_BROADCAST_HDR header;
    std::memcpy(&header, filter, sizeof(header));
    if (header.dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) ||
        header.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        return win32::Fail(ERROR_INVALID_PARAMETER, std::optional<GUID>());
    }
    DEV_BROADCAST_DEVICEINTERFACE_W record;
    std::memcpy(&record, filter, sizeof(record));
    return record.dbcc_classguid;
}

} // namespace

} // namespace user32

using user32::UserGuard;
using user32::UserLock;
using win32::Fail;

extern "C" HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags)
{
    if ((Flags & ~DWORD{DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES}) != 0) {
        return Fail(ERROR_INVALID_FLAGS, HDEVNOTIFY{nullptr});
    }
    // Services and notifications of every class have no use here yet.
    if (Flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
        return Fail(ERROR_NOT_SUPPORTED, HDEVNOTIFY{nullptr});
    }
    std::optional<GUID> classGuid = user32::ClassOfFilter(NotificationFilter);
    if (!classGuid) {
        return nullptr;
    }
    auto window = static_cast<HWND>(hRecipient);
    {
        UserGuard hold(UserLock());
        if (!user32::WindowOf(window)) {
            return nullptr;
        }
    }
    std::optional<user32::Wakeup> stop = user32::Wakeup::Make();
    if (!stop) {
        return Fail(ERROR_NO_SYSTEM_RESOURCES, HDEVNOTIFY{nullptr});
    }
    auto registration = std::make_unique<user32::Registration>(window, *classGuid, std::move(*stop));
    // What is present now is what the caller could have enumerated: only changes from it on are
    // reported. Without a host nothing is present, and what the host brings is new.
    std::vector<std::u16string> present;
    std::string unreachable;
    std::unique_ptr<win32::InterfaceSubscription> subscription =
        win32::InterfaceSubscription::Open(*classGuid, present, unreachable);
    try {
        registration->Start(std::move(subscription), std::move(present));
    } catch (const std::system_error &) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY, HDEVNOTIFY{nullptr});
    }
    auto handle = static_cast<HDEVNOTIFY>(registration.get());
    UserGuard hold(UserLock());
    user32::Registrations().emplace(handle, std::move(registration));
    return handle;
}

extern "C" BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle)
{
    std::unique_ptr<user32::Registration> registration;
    {
        UserGuard hold(UserLock());
        auto found = user32::Registrations().find(Handle);
        if (found == user32::Registrations().end()) {
            return Fail(ERROR_INVALID_HANDLE, FALSE);
        }
        registration = std::move(found->second);
        user32::Registrations().erase(found);
        registration->Withdraw();
    }
    registration->Stop();
    return TRUE;
}
