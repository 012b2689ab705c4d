// The settings key's watcher: a registry notification through an auto-reset event, answered
// on a thread-pool wait that re-arms the notification first and then calls back.
#include <SettingsStore.h>

#include "FailFast.h"
#include "RegistryKey.h"

#include <windows.h>

namespace {

using devicelib::UniqueKey;

constexpr DWORD kNotifyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_THREAD_AGNOSTIC;

class EventHandle {
public:
    EventHandle() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~EventHandle()
    {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }
    EventHandle(const EventHandle &) = delete;
    EventHandle &operator=(const EventHandle &) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

class RegistryWatcher final : public CSettingsWatcher {
public:
    RegistryWatcher(UniqueKey key, std::function<void(RegistryChangeKind)> callback)
        : key_(std::move(key)), callback_(std::move(callback))
    {
    }

    // Arms the notification and the pool's wait; false when either cannot be set up.
    bool Start()
    {
        if (event_.get() == nullptr || Arm() != ERROR_SUCCESS) {
            return false;
        }
        wait_ = CreateThreadpoolWait(&RegistryWatcher::OnSignalled, this, nullptr);
        if (wait_ == nullptr) {
            return false;
        }
        SetThreadpoolWait(wait_, event_.get(), nullptr);
        return true;
    }

    ~RegistryWatcher() override
    {
        if (wait_ != nullptr) {
            // No new callback starts; a running one returns before the event and key close.
            SetThreadpoolWait(wait_, nullptr, nullptr);
            WaitForThreadpoolWaitCallbacks(wait_, TRUE);
            CloseThreadpoolWait(wait_);
        }
    }

private:
    LSTATUS Arm() { return RegNotifyChangeKeyValue(key_.get(), TRUE, kNotifyFilter, event_.get(), TRUE); }

    static VOID CALLBACK OnSignalled(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT)
    {
        static_cast<RegistryWatcher *>(context)->Changed();
    }

    void Changed()
    {
        // Re-armed before the callback, so that no change made meanwhile goes unnoticed.
        const LSTATUS status = Arm();
        switch (status) {
        case ERROR_SUCCESS:
        case ERROR_ACCESS_DENIED:
            callback_(RegistryChangeKind::Modify);
            SetThreadpoolWait(wait_, event_.get(), nullptr);
            return;
        case ERROR_KEY_DELETED:
            callback_(RegistryChangeKind::Delete);
            return;
        case ERROR_HANDLE_REVOKED:
            return;
        default:
            devicelib::FailFast("the settings key's change notification could not be re-armed",
                                static_cast<unsigned long>(status));
        }
    }

    UniqueKey key_;
    std::function<void(RegistryChangeKind)> callback_;
    EventHandle event_;
    PTP_WAIT wait_ = nullptr;
};

} // namespace

std::unique_ptr<CSettingsWatcher> SettingsWatcher(std::function<void(RegistryChangeKind)> callback)
{
    UniqueKey key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_NOTIFY, nullptr, key.put(), nullptr) !=
        ERROR_SUCCESS) {
        return nullptr;
    }
    auto watcher = std::make_unique<RegistryWatcher>(std::move(key), std::move(callback));
    if (!watcher->Start()) {
        return nullptr;
    }
    return watcher;
}
