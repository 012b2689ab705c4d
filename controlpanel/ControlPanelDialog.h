// The control panel's one dialog: the connected devices, the chosen device's buffer size,
// channel count and format, its sample rate, the driver and plug-in versions, and the live
// statistics. Everything it shows is rebuilt by ReloadDevices whenever a device arrives or
// leaves or anything under the settings key changes, its own writes included.
#pragma once

#include "StatisticsDisplay.h"
#include "resource.h"

#include <AudioFormat.h>
#include <DeviceDiscovery.h>
#include <SettingsStore.h>
#include <ThunderboltWatcher.h>

#include <atlbase.h>
#include <atlctrls.h>
#include <atlwin.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

// The device the dialog has open, with the figures of its statistics.
struct SPanelDevice {
    // Opens `path` (the handle stays invalid when that fails) and takes the settings stored for
    // `serial`, or the device's defaults.
    SPanelDevice(std::u16string serial, const std::u16string &path);

    std::u16string serial;
    DeviceHandle handle;
    SStatisticsFigures figures;
    DeviceConfiguration::SSettings settings = DeviceConfiguration::kDefaultSettings;
};

class CControlPanelImpl : public ATL::CSimpleDialog<IDD_CONTROL_PANEL, TRUE> {
public:
    using Base = ATL::CSimpleDialog<IDD_CONTROL_PANEL, TRUE>;

    explicit CControlPanelImpl(HINSTANCE module);
    ~CControlPanelImpl();
    CControlPanelImpl(const CControlPanelImpl &) = delete;
    CControlPanelImpl &operator=(const CControlPanelImpl &) = delete;

    BEGIN_MSG_MAP(CControlPanelImpl)
    MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
    MESSAGE_HANDLER(WM_TIMER, OnTimer)
    MESSAGE_HANDLER(WM_SYSCOMMAND, OnSysCommand)
    MESSAGE_HANDLER(WM_SHOWWINDOW, OnShowWindow)
    MESSAGE_HANDLER(WM_EXITSIZEMOVE, OnExitSizeMove)
    MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
    MESSAGE_HANDLER(kReloadMessage, OnReloadRequested)
    COMMAND_HANDLER(IDC_APPLY, BN_CLICKED, OnApplyClicked)
    COMMAND_HANDLER(IDOK, BN_CLICKED, OnApplyClicked)
    COMMAND_HANDLER(IDCANCEL, BN_CLICKED, OnCancelClicked)
    COMMAND_HANDLER(IDC_DEVICE, CBN_SELCHANGE, OnDeviceSelected)
    COMMAND_HANDLER(IDC_BUFFER_SIZE, CBN_SELCHANGE, OnConfigurationChanged)
    COMMAND_HANDLER(IDC_CHANNELS, CBN_SELCHANGE, OnConfigurationChanged)
    COMMAND_HANDLER(IDC_FORMAT, CBN_SELCHANGE, OnConfigurationChanged)
    COMMAND_HANDLER(IDC_RESET, BN_CLICKED, OnResetStatistics)
    END_MSG_MAP()

private:
    // Posted by the settings watcher's thread: the reload runs on the dialog's thread.
    static constexpr UINT kReloadMessage = WM_APP + 1;

    LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL &handled);
    LRESULT OnTimer(UINT message, WPARAM wParam, LPARAM lParam, BOOL &handled);
    LRESULT OnSysCommand(UINT message, WPARAM wParam, LPARAM lParam, BOOL &handled);
    LRESULT OnShowWindow(UINT message, WPARAM wParam, LPARAM lParam, BOOL &handled);
    LRESULT OnExitSizeMove(UINT message, WPARAM wParam, LPARAM lParam, BOOL &handled);
    LRESULT OnDestroy(UINT message, WPARAM wParam, LPARAM lParam, BOOL &handled);
    LRESULT OnReloadRequested(UINT message, WPARAM wParam, LPARAM lParam, BOOL &handled);
    // Apply, or OK (which also ends the dialog).
    LRESULT OnApplyClicked(WORD notifyCode, WORD id, HWND control, BOOL &handled);
    LRESULT OnCancelClicked(WORD notifyCode, WORD id, HWND control, BOOL &handled);
    LRESULT OnDeviceSelected(WORD notifyCode, WORD id, HWND control, BOOL &handled);
    LRESULT OnConfigurationChanged(WORD notifyCode, WORD id, HWND control, BOOL &handled);
    LRESULT OnResetStatistics(WORD notifyCode, WORD id, HWND control, BOOL &handled);

    void ReloadDevices();
    void RebuildControls();
    void FillChannelList();
    void UpdateDriverVersion();
    void UpdateStatistics();
    void OnApply(bool closing);
    void OnToggleAlwaysOnTop();
    void SetTopmost(bool topmost);
    void RestorePlacement();
    void StorePlacement();

    void OnSettingsChanged(RegistryChangeKind kind);
    void OnDeviceArrived(ThunderboltWatcher::Device device);
    void OnDeviceRemoved(ThunderboltWatcher::Device device);

    // Fields in the order they are destroyed backwards: the settings watcher first, the open
    // device last.
    HINSTANCE module_;
    std::unique_ptr<SPanelDevice> openDevice_;
    std::unique_ptr<ThunderboltWatcher> deviceWatcher_;
    std::map<std::u16string, ThunderboltWatcher::Device> devices_;
    ATL::CComboBox deviceList_;
    ATL::CComboBox bufferSizeList_;
    ATL::CComboBox channelList_;
    ATL::CComboBox formatList_;
    bool notAvailable_ = false;
    ATL::CEdit missedInterruptsField_;
    ATL::CEdit pcieLoadField_;
    ATL::CEdit dpcLatencyField_;
    int64_t counterFrequency_ = 0;
    bool placementRestored_ = false;

    // Reloads asked for while one runs (a message box of FillChannelList keeps it open) are
    // merged into one that follows it.
    bool reloading_ = false;
    bool reloadDeferred_ = false;
    // The window the settings watcher's thread posts to; null before it exists and after it
    // is gone. A reload already posted and not yet run takes in every change after it.
    std::atomic<HWND> window_{nullptr};
    std::atomic<bool> reloadPosted_{false};
    std::unique_ptr<CSettingsWatcher> settingsWatcher_;
};
