// The device watcher: the devices present at start, then arrivals and removals heard as
// device-interface notifications on a message-only window of the creating thread.
#include "DevicePathOrder.h"
#include "MessageWindowHost.h"

#include <DeviceDiscovery.h>
#include <ThunderboltWatcher.h>
#include <VexloPublic.h>

#include <dbt.h>
#include <windows.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

namespace {

// A device whose texts are not valid UTF-8 is one that does not answer: it is not reported.
std::optional<ThunderboltWatcher::Device> AnsweringDevice(const std::u16string &path)
{
    try {
        return QueryDeviceInfo(path);
    } catch (const std::range_error &) {
        return std::nullopt;
    }
}

// EnumerateDevices, with each device that cannot be read left out rather than failing all.
std::vector<ThunderboltWatcher::Device> AnsweringDevices()
{
    std::vector<ThunderboltWatcher::Device> devices;
    for (const std::u16string &path : EnumerateDevicePaths()) {
        if (std::optional<ThunderboltWatcher::Device> device = AnsweringDevice(path)) {
            devices.push_back(std::move(*device));
        }
    }
    std::sort(
        devices.begin(), devices.end(),
        [](const ThunderboltWatcher::Device &a, const ThunderboltWatcher::Device &b) { return a.serial < b.serial; });
    return devices;
}

} // namespace

struct ThunderboltWatcher::Impl {
    Impl(Callback arrivalCallback, Callback removalCallback);
    ~Impl();
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    LRESULT OnDeviceChange(WPARAM event, LPARAM record);

    Callback arrival;
    Callback removal;
    std::map<std::u16string, Device, DevicePathLess> knownDevices;
    std::optional<MessageWindowHost> messageWindow;
    HDEVNOTIFY notification = nullptr;
};

ThunderboltWatcher::Impl::Impl(Callback arrivalCallback, Callback removalCallback)
    : arrival(std::move(arrivalCallback)), removal(std::move(removalCallback))
{
    for (const Device &device : AnsweringDevices()) {
        arrival(device);
        knownDevices.insert_or_assign(device.path, device);
    }
    messageWindow.emplace(MessageWindowHost::Table{
        {WM_DEVICECHANGE, [this](WPARAM event, LPARAM record) { return OnDeviceChange(event, record); }}});
    if (messageWindow->Handle() == nullptr) {
        return;
    }
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_THUNDERBOLT_AUDIO;
    notification = RegisterDeviceNotificationW(messageWindow->Handle(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

ThunderboltWatcher::Impl::~Impl()
{
    if (notification != nullptr) {
        UnregisterDeviceNotification(notification);
    }
    messageWindow.reset();
    knownDevices.clear();
}

LRESULT ThunderboltWatcher::Impl::OnDeviceChange(WPARAM event, LPARAM record)
{
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) {
        return 0;
    }
    const auto *header = reinterpret_cast<const DEV_BROADCAST_HDR *>(record);
    if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        return 0;
    }
    const auto *broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W *>(record);
    const std::u16string path = LowerCasePath(broadcast->dbcc_name);

    if (event == DBT_DEVICEARRIVAL) {
        // A known path stays known until its removal is seen: a device is never reported twice.
        if (knownDevices.contains(path)) {
            return 0;
        }
        if (std::optional<Device> device = AnsweringDevice(path)) {
            arrival(*device);
            knownDevices.insert_or_assign(path, std::move(*device));
        }
        return 0;
    }
    const auto known = knownDevices.find(path);
    if (known != knownDevices.end()) {
        // The record as it was reported, not asked again: the device is gone.
        removal(known->second);
        knownDevices.erase(path);
    }
    return 0;
}

ThunderboltWatcher::ThunderboltWatcher(Callback arrival, Callback removal)
    : impl_(std::make_unique<Impl>(std::move(arrival), std::move(removal)))
{
}

ThunderboltWatcher::~ThunderboltWatcher() = default;
