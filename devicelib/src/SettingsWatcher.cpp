// The settings key's watcher: a registry notification through an auto-reset event, answered
// on a thread-pool wait that re-arms the notification first and then calls back. When the
// system that keeps the registry goes away (the device host stops), the key's handle is revoked:
// the watcher then opens the key again every half second, and once it has it back it calls back
// once, since changes made meanwhile were not heard.
#include <SettingsStore.h>

#include "FailFast.h"

#include <windows.h>
#include <wil/resource.h>

namespace {

using wil::UniqueKey;

constexpr DWORD kNotifyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_THREAD_AGNOSTIC;
// How long the watcher waits between attempts to open the key again, in 100 ns units.
constexpr LONGLONG kReopenInterval = 500 * 10'000;

// Opens (and creates) the settings key for notifications.
LSTATUS OpenSettingsKey(UniqueKey &key)
{
    UniqueKey opened;
    LSTATUS status =
        RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_NOTIFY, nullptr, opened.put(), nullptr);
    if (status == ERROR_SUCCESS) {
        key = std::move(opened);
    }
    return status;
}

class RegistryWatcher final : public CSettingsWatcher {
public:
    RegistryWatcher(UniqueKey key, std::function<void(RegistryChangeKind)> callback)
        : key_(std::move(key)), callback_(std::move(callback))
    {
    }

    // Arms the notification and the pool's wait; false when either cannot be set up.
    bool Start()
    {
        if (!event_ || Arm() != ERROR_SUCCESS) {
            return false;
        }
        wait_.reset(CreateThreadpoolWait(&RegistryWatcher::OnSignalled, this, nullptr));
        if (!wait_) {
            return false;
        }
        SetThreadpoolWait(wait_.get(), event_.get(), nullptr);
        return true;
    }

private:
    LSTATUS Arm() { return RegNotifyChangeKeyValue(key_.get(), TRUE, kNotifyFilter, event_.get(), TRUE); }

    // Only a wait without a key has a timeout: every wake-up then is another attempt.
    static VOID CALLBACK OnSignalled(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT)
    {
        auto *watcher = static_cast<RegistryWatcher *>(context);
        if (!watcher->key_) {
            watcher->Reopen();
        } else {
            watcher->Changed();
        }
    }

    // The event, or after the interval another attempt to have the key back.
    void WaitToReopen()
    {
        FILETIME interval;
        const ULONGLONG relative = static_cast<ULONGLONG>(-kReopenInterval);
        interval.dwLowDateTime = static_cast<DWORD>(relative);
        interval.dwHighDateTime = static_cast<DWORD>(relative >> 32);
        SetThreadpoolWait(wait_.get(), event_.get(), &interval);
    }

    void Reopen()
    {
        if (OpenSettingsKey(key_) != ERROR_SUCCESS || Arm() != ERROR_SUCCESS) {
            key_.reset();
            WaitToReopen();
            return;
        }
        callback_(RegistryChangeKind::Modify);
        SetThreadpoolWait(wait_.get(), event_.get(), nullptr);
    }

    void Changed()
    {
        // Re-armed before the callback, so that no change made meanwhile goes unnoticed.
        const LSTATUS status = Arm();
        switch (status) {
        case ERROR_SUCCESS:
        case ERROR_ACCESS_DENIED:
            callback_(RegistryChangeKind::Modify);
            SetThreadpoolWait(wait_.get(), event_.get(), nullptr);
            return;
        case ERROR_KEY_DELETED: callback_(RegistryChangeKind::Delete); return;
        case ERROR_HANDLE_REVOKED:
            // The registry's keeper went away with the handle; it may come back.
            key_.reset();
            WaitToReopen();
            return;
        default:
            devicelib::FailFast("the settings key's change notification could not be re-armed",
                                static_cast<unsigned long>(status));
        }
    }

    UniqueKey key_;
    std::function<void(RegistryChangeKind)> callback_;
    wil::UniqueObject event_{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    // Last, so that it goes first: no new callback starts and a running one returns before the
    // event and the key close.
    wil::UniqueThreadpoolWait wait_;
};

} // namespace

std::unique_ptr<CSettingsWatcher> SettingsWatcher(std::function<void(RegistryChangeKind)> callback)
{
    UniqueKey key;
    if (OpenSettingsKey(key) != ERROR_SUCCESS) {
        return nullptr;
    }
    auto watcher = std::make_unique<RegistryWatcher>(std::move(key), std::move(callback));
    if (!watcher->Start()) {
        return nullptr;
    }
    return watcher;
}
