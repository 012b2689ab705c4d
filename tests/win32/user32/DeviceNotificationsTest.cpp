// Device-interface notifications against a real device host: plugging in, surprise removal and
// orderly removal reach a message-only window as WM_DEVICECHANGE from its message loop, with
// the system's broadcast record; unregistering stops them at once; a host restart ends in
// removals and arrivals; and bad filters are refused.
#include "../HostMachine.h"
#include "TestWindow.h"
#include "WaitUntil.h"

#include <VexloPublic.h>
#include <dbt.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a WM_DEVICECHANGE carried, copied while its record was valid.
struct Change {
    WPARAM event;
    DWORD size;
    DWORD deviceType;
    GUID classGuid;
    std::u16string name; // read at byte offset 28, as the record lays it out
    DWORD thread;
    Clock::time_point at;
};

DEV_BROADCAST_DEVICEINTERFACE_W Filter(const GUID &classGuid = GUID_DEVINTERFACE_THUNDERBOLT_AUDIO)
{
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = classGuid;
    return filter;
}

// A message-only window that keeps the device changes it receives, and its registration.
class Watcher {
public:
    Watcher()
        : window_([this](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> std::optional<LRESULT> {
              if (message == WM_DEVICECHANGE) {
                  Keep(wParam, lParam);
                  return TRUE;
              }
              return std::nullopt;
          })
    {
    }
    ~Watcher() { Unregister(); }

    HDEVNOTIFY Register()
    {
        DEV_BROADCAST_DEVICEINTERFACE_W filter = Filter();
        registration_ = RegisterDeviceNotificationW(window_.Handle(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        EXPECT_NE(registration_, nullptr) << GetLastError();
        return registration_;
    }
    void Unregister()
    {
        if (registration_ != nullptr) {
            EXPECT_TRUE(UnregisterDeviceNotification(registration_)) << GetLastError();
            registration_ = nullptr;
        }
    }

    // Runs the loop until `count` changes have come; whether they did.
    bool WaitFor(size_t count, std::chrono::milliseconds limit = 10s)
    {
        return PumpUntil([&] { return changes_.size() >= count; }, limit);
    }
    const std::vector<Change> &Changes() const { return changes_; }
    HWND Handle() const { return window_.Handle(); }

private:
    void Keep(WPARAM event, LPARAM lParam)
    {
        const auto *bytes = reinterpret_cast<const unsigned char *>(lParam);
        Change change{event, 0, 0, {}, {}, GetCurrentThreadId(), Clock::now()};
        std::memcpy(&change.size, bytes, 4);
        std::memcpy(&change.deviceType, bytes + 4, 4);
        std::memcpy(&change.classGuid, bytes + 12, sizeof(GUID));
        change.name = reinterpret_cast<const char16_t *>(bytes + 28);
        changes_.push_back(change);
    }

    std::vector<Change> changes_;
    TestWindow window_;
    HDEVNOTIFY registration_ = nullptr;
};

class DeviceNotifications : public HostMachine {
protected:
    // The new device's slot.
    unsigned Plug(const std::string &serial)
    {
        nlohmann::json plugged = host->Call({{"command", "plug"}, {"preset", "compact"}, {"serial", serial}});
        EXPECT_TRUE(plugged["ok"]) << plugged;
        return plugged.value("device", 0u);
    }
    void Administer(const std::string &command, unsigned slot)
    {
        nlohmann::json reply = host->Call({{"command", command}, {"device", slot}});
        EXPECT_TRUE(reply["ok"]) << reply;
    }

    // The interface path of the device plugged last, as the host lists it.
    std::u16string NewestPath(const std::vector<std::u16string> &before)
    {
        for (const std::u16string &path : InterfacePaths()) {
            if (std::find(before.begin(), before.end(), path) == before.end()) {
                return path;
            }
        }
        ADD_FAILURE() << "no new interface";
        return {};
    }

    static void Report(const char *what, Clock::time_point asked, Clock::time_point answered,
                       Clock::time_point received)
    {
        auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        std::printf("%s: WM_DEVICECHANGE %.1f ms after the request, %.1f ms after the host answered it\n", what,
                    ms(received - asked), ms(std::max(Clock::duration::zero(), received - answered)));
    }
};

TEST_F(DeviceNotifications, PluggingAndSurpriseRemovalReachAMessageOnlyWindowFromItsLoop)
{
    Watcher watcher;
    watcher.Register();
    PumpFor(100ms);
    EXPECT_TRUE(watcher.Changes().empty()) << "the device present at registration is no change";

    std::vector<std::u16string> before = InterfacePaths();
    Clock::time_point asked = Clock::now();
    unsigned slot = Plug("VX000002");
    Clock::time_point answered = Clock::now();
    ASSERT_TRUE(watcher.WaitFor(1));
    Report("arrival", asked, answered, watcher.Changes()[0].at);
    EXPECT_LT(watcher.Changes()[0].at - answered, 1s) << "far beyond the 100 ms expected";
    std::u16string path = NewestPath(before);

    const Change &arrival = watcher.Changes()[0];
    EXPECT_EQ(arrival.event, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_EQ(arrival.deviceType, static_cast<DWORD>(DBT_DEVTYP_DEVICEINTERFACE));
    EXPECT_EQ(arrival.classGuid, GUID_DEVINTERFACE_THUNDERBOLT_AUDIO);
    EXPECT_EQ(arrival.name, path);
    EXPECT_EQ(arrival.size, 28 + (path.size() + 1) * sizeof(WCHAR)) << "the record counts the name and its NUL";
    EXPECT_EQ(arrival.thread, GetCurrentThreadId());

    asked = Clock::now();
    Administer("surprise-remove", slot);
    answered = Clock::now();
    ASSERT_TRUE(watcher.WaitFor(2));
    Report("surprise removal", asked, answered, watcher.Changes()[1].at);
    EXPECT_LT(watcher.Changes()[1].at - answered, 1s) << "far beyond the 100 ms expected";
    EXPECT_EQ(watcher.Changes()[1].event, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
    EXPECT_EQ(watcher.Changes()[1].name, path);
    PumpFor(100ms);
    EXPECT_EQ(watcher.Changes().size(), 2u) << "each change once";
}

TEST_F(DeviceNotifications, NothingComesAfterUnregistrationNotEvenWhatWaitedAlready)
{
    Watcher watcher;
    watcher.Register();
    unsigned slot = Plug("VX000002");
    ASSERT_TRUE(watcher.WaitFor(1));
    Administer("unplug", slot);
    ASSERT_TRUE(watcher.WaitFor(2)) << "an orderly removal is a removal too";
    EXPECT_EQ(watcher.Changes()[1].event, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));

    // The arrival is waiting in the queue (the wait for sent messages says so) when the
    // registration ends: it is withdrawn.
    slot = Plug("VX000003");
    ASSERT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_SENDMESSAGE), WAIT_OBJECT_0);
    watcher.Unregister();
    PumpFor(100ms);
    Administer("surprise-remove", slot);
    Plug("VX000004");
    PumpFor(200ms);
    EXPECT_EQ(watcher.Changes().size(), 2u);
}

TEST_F(DeviceNotifications, AHostRestartEndsInRemovalsAndArrivals)
{
    Watcher watcher;
    watcher.Register();
    std::vector<std::u16string> present = InterfacePaths();
    ASSERT_EQ(present.size(), 1u);

    host.reset(); // stops it
    ASSERT_TRUE(watcher.WaitFor(1));
    EXPECT_EQ(watcher.Changes()[0].event, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
    EXPECT_EQ(watcher.Changes()[0].name, present[0]);

    host = std::make_unique<devhost::test::HostProcess>(root);
    ASSERT_TRUE(host->Started()) << host->StartResult().err;
    ASSERT_TRUE(watcher.WaitFor(2));
    EXPECT_EQ(watcher.Changes()[1].event, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_EQ(watcher.Changes()[1].name, present[0]);

    // The new host's changes come through as the old one's did.
    Plug("VX000002");
    ASSERT_TRUE(watcher.WaitFor(3));
    EXPECT_EQ(watcher.Changes()[2].event, static_cast<WPARAM>(DBT_DEVICEARRIVAL));

    // A host killed says nothing of its devices: their removals come from the connection's end.
    host->Kill();
    ASSERT_TRUE(watcher.WaitFor(5));
    std::vector<std::u16string> removed;
    for (size_t i = 3; i < 5; ++i) {
        EXPECT_EQ(watcher.Changes()[i].event, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
        removed.push_back(watcher.Changes()[i].name);
    }
    std::sort(removed.begin(), removed.end());
    std::vector<std::u16string> plugged{watcher.Changes()[1].name, watcher.Changes()[2].name};
    std::sort(plugged.begin(), plugged.end());
    EXPECT_EQ(removed, plugged);
    host = std::make_unique<devhost::test::HostProcess>(root);
    ASSERT_TRUE(host->Started()) << host->StartResult().err;
    ASSERT_TRUE(watcher.WaitFor(6));
    EXPECT_EQ(watcher.Changes()[5].event, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
}

TEST_F(DeviceNotifications, AWindowOfAnotherThreadGetsThemOnItsThread)
{
    std::atomic<DWORD> receivedOn{0};
    HDEVNOTIFY registration;
    {
        WindowOnThread ui([&](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
            if (message == WM_DEVICECHANGE) {
                receivedOn = GetCurrentThreadId();
            }
            return std::nullopt;
        });
        DEV_BROADCAST_DEVICEINTERFACE_W filter = Filter();
        registration = RegisterDeviceNotificationW(ui.Handle(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        ASSERT_NE(registration, nullptr) << GetLastError();
        Plug("VX000002");
        EXPECT_TRUE(WaitUntil([&] { return receivedOn.load() != 0; }));
        EXPECT_EQ(receivedOn.load(), ui.Thread());
    }
    // The window has gone with its thread; the registration is still the caller's to end.
    Administer("unplug", 2);
    EXPECT_TRUE(UnregisterDeviceNotification(registration));
}

TEST_F(DeviceNotifications, BadRequestsAreRefusedAndRegisterNothing)
{
    Watcher watcher;
    HWND window = watcher.Handle();
    DEV_BROADCAST_DEVICEINTERFACE_W filter = Filter();

    struct Case {
        const char *what;
        HANDLE recipient;
        DEV_BROADCAST_DEVICEINTERFACE_W filter;
        bool noFilter;
        DWORD flags;
        DWORD error;
    };
    DEV_BROADCAST_DEVICEINTERFACE_W tooSmall = filter;
    tooSmall.dbcc_size = sizeof(filter) - 1;
    DEV_BROADCAST_DEVICEINTERFACE_W handleKind = filter;
    handleKind.dbcc_devicetype = 6;
    const Case cases[] = {
        {"no filter", window, filter, true, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
        {"a filter of 31 bytes", window, tooSmall, false, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
        {"a filter of another type", window, handleKind, false, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_PARAMETER},
        {"no window", nullptr, filter, false, DEVICE_NOTIFY_WINDOW_HANDLE, ERROR_INVALID_WINDOW_HANDLE},
        {"not a window", reinterpret_cast<HANDLE>(0x7FFF0042), filter, false, DEVICE_NOTIFY_WINDOW_HANDLE,
         ERROR_INVALID_WINDOW_HANDLE},
        {"a service", window, filter, false, DEVICE_NOTIFY_SERVICE_HANDLE, ERROR_NOT_SUPPORTED},
        {"every class", window, filter, false, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES, ERROR_NOT_SUPPORTED},
        {"unknown flags", window, filter, false, 0x10, ERROR_INVALID_FLAGS},
    };
    for (const Case &bad : cases) {
        SetLastError(0);
        DEV_BROADCAST_DEVICEINTERFACE_W copy = bad.filter;
        EXPECT_EQ(RegisterDeviceNotificationW(bad.recipient, bad.noFilter ? nullptr : &copy, bad.flags), nullptr)
            << bad.what;
        EXPECT_EQ(GetLastError(), bad.error) << bad.what;
    }
    SetLastError(0);
    EXPECT_FALSE(UnregisterDeviceNotification(reinterpret_cast<HDEVNOTIFY>(&filter)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    HDEVNOTIFY once = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(once, nullptr);
    EXPECT_TRUE(UnregisterDeviceNotification(once));
    EXPECT_FALSE(UnregisterDeviceNotification(once)) << "ended once";

    Plug("VX000002");
    PumpFor(200ms);
    EXPECT_TRUE(watcher.Changes().empty()) << "none of the refused registrations took";
}

class DeviceNotificationsWithoutHost : public MachineRoot {};

TEST_F(DeviceNotificationsWithoutHost, ARegistrationWaitsForTheHostAndReportsWhatItBrings)
{
    Watcher watcher;
    watcher.Register();
    PumpFor(100ms);
    EXPECT_TRUE(watcher.Changes().empty());
    devhost::test::HostProcess host(root);
    ASSERT_TRUE(host.Started()) << host.StartResult().err;
    ASSERT_TRUE(watcher.WaitFor(1));
    EXPECT_EQ(watcher.Changes()[0].event, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    watcher.Unregister();
}

} // namespace
