#include "ControlPanelDialog.h"

#include "DecimalText.h"
#include "VersionText.h"

#include <DriverClient.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr std::array<int32_t, 7> kBufferSizes{32, 64, 128, 256, 512, 1024, 2048};
constexpr std::array<int32_t, 4> kChannelCounts{16, 64, 128, 256};
constexpr UINT_PTR kStatisticsTimer = 1;
constexpr UINT kStatisticsPeriodMs = 25;

constexpr char16_t kCaption[] = u"Vexlo ASIO Control Panel";
constexpr char16_t kNoDevices[] = u"No devices connected";

static_assert(sizeof(WINDOWPLACEMENT) == 44, "the placement record as the settings store keeps it");

std::u16string EntryText(const ThunderboltWatcher::Device &device)
{
    return device.name.empty() ? device.serial : device.serial + u" (" + device.name + u")";
}

// The item data of the list's selected entry, or 0 when none is selected.
int32_t SelectedValue(ATL::CComboBox &list)
{
    const int selected = list.GetCurSel();
    return selected == CB_ERR ? 0 : static_cast<int32_t>(list.GetItemData(selected));
}

// Adds an entry whose item data is its value, selected when it is `current`.
void AddChoice(ATL::CComboBox &list, const std::u16string &text, int32_t value, int32_t current)
{
    const int index = list.AddString(text.c_str());
    list.SetItemData(index, static_cast<DWORD_PTR>(value));
    if (value == current) {
        list.SetCurSel(index);
    }
}

} // namespace

SPanelDevice::SPanelDevice(std::u16string deviceSerial, const std::u16string &path)
    : serial(std::move(deviceSerial)), handle(OpenDeviceHandle(path))
{
    std::optional<DeviceConfiguration::SSettings> stored = ReadDeviceSettings(serial);
    settings = stored ? *stored : GetDeviceDefaultSettings(handle.get());
}

CControlPanelImpl::CControlPanelImpl(HINSTANCE module)
    : module_(module), settingsWatcher_(SettingsWatcher([this](RegistryChangeKind kind) { OnSettingsChanged(kind); }))
{
}

// The settings watcher goes first and waits for a callback that runs; the members then go in
// reverse order, the open device (and its handle) last.
CControlPanelImpl::~CControlPanelImpl()
{
    settingsWatcher_.reset();
}

LRESULT CControlPanelImpl::OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL &handled)
{
    Base::OnInitDialog(message, wParam, lParam, handled);

    HMENU systemMenu = GetSystemMenu(FALSE);
    ::InsertMenuW(systemMenu, 0, MF_BYPOSITION | MF_STRING, ID_ALWAYS_ON_TOP, u"Always on top");
    ::InsertMenuW(systemMenu, 1, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
    SetTopmost(ReadKeepOnTop());

    if (HICON icon = ::LoadIconW(module_, MAKEINTRESOURCEW(IDI_APP))) {
        ::SetClassLongPtrW(m_hWnd, GCLP_HICON, reinterpret_cast<LONG_PTR>(icon));
    }

    LARGE_INTEGER frequency{};
    ::QueryPerformanceFrequency(&frequency);
    counterFrequency_ = frequency.QuadPart;

    deviceList_.Attach(GetDlgItem(IDC_DEVICE));
    bufferSizeList_.Attach(GetDlgItem(IDC_BUFFER_SIZE));
    channelList_.Attach(GetDlgItem(IDC_CHANNELS));
    formatList_.Attach(GetDlgItem(IDC_FORMAT));
    missedInterruptsField_.Attach(GetDlgItem(IDC_MISSED_IRS));
    pcieLoadField_.Attach(GetDlgItem(IDC_PCIE_LOAD));
    dpcLatencyField_.Attach(GetDlgItem(IDC_DPC_LATENCY));

    SetTimer(kStatisticsTimer, kStatisticsPeriodMs);
    SetDlgItemText(IDC_PLUGIN_VERSION, (u"ASIO Plugin Version: " + GetPluginVersionText()).c_str());

    window_ = m_hWnd;
    ReloadDevices();
    deviceWatcher_.reset();
    deviceWatcher_ = std::make_unique<ThunderboltWatcher>(
        [this](ThunderboltWatcher::Device device) { OnDeviceArrived(std::move(device)); },
        [this](ThunderboltWatcher::Device device) { OnDeviceRemoved(std::move(device)); });
    handled = TRUE;
    return TRUE;
}

LRESULT CControlPanelImpl::OnTimer(UINT, WPARAM, LPARAM, BOOL &handled)
{
    UpdateStatistics();
    handled = TRUE;
    return 0;
}

LRESULT CControlPanelImpl::OnSysCommand(UINT, WPARAM wParam, LPARAM, BOOL &handled)
{
    if (wParam != ID_ALWAYS_ON_TOP) {
        handled = FALSE;
        return 0;
    }
    OnToggleAlwaysOnTop();
    handled = TRUE;
    return 0;
}

LRESULT CControlPanelImpl::OnShowWindow(UINT, WPARAM, LPARAM, BOOL &handled)
{
    if (!placementRestored_) {
        RestorePlacement();
    }
    handled = FALSE;
    return 0;
}

LRESULT CControlPanelImpl::OnExitSizeMove(UINT, WPARAM, LPARAM, BOOL &handled)
{
    StorePlacement();
    handled = FALSE;
    return 0;
}

LRESULT CControlPanelImpl::OnDestroy(UINT, WPARAM, LPARAM, BOOL &handled)
{
    window_ = nullptr;
    handled = FALSE;
    return 0;
}

LRESULT CControlPanelImpl::OnReloadRequested(UINT, WPARAM, LPARAM, BOOL &handled)
{
    // Cleared before the reload reads anything, so that a change during it posts again.
    reloadPosted_ = false;
    ReloadDevices();
    handled = TRUE;
    return 0;
}

LRESULT CControlPanelImpl::OnApplyClicked(WORD, WORD id, HWND, BOOL &handled)
{
    OnApply(id == IDOK);
    handled = TRUE;
    return 0;
}

LRESULT CControlPanelImpl::OnCancelClicked(WORD, WORD, HWND, BOOL &handled)
{
    EndDialog(IDCANCEL);
    handled = TRUE;
    return 0;
}

LRESULT CControlPanelImpl::OnDeviceSelected(WORD, WORD, HWND, BOOL &handled)
{
    handled = TRUE;
    const int selected = deviceList_.GetCurSel();
    if (selected == CB_ERR || static_cast<size_t>(selected) >= devices_.size()) {
        return 0;
    }
    // Only written: the change comes back through the settings watcher, whose reload opens it.
    WriteLastUsedDeviceSerial(std::next(devices_.begin(), selected)->first);
    return 0;
}

LRESULT CControlPanelImpl::OnConfigurationChanged(WORD, WORD, HWND, BOOL &handled)
{
    handled = TRUE;
    if (!openDevice_) {
        return 0;
    }
    DeviceConfiguration::SSettings &settings = openDevice_->settings;
    settings.bufferSize = SelectedValue(bufferSizeList_);
    settings.channelCount = SelectedValue(channelList_);
    settings.sampleFormat = static_cast<SampleFormat>(SelectedValue(formatList_));
    GetDlgItem(IDC_APPLY).EnableWindow(TRUE);
    return 0;
}

LRESULT CControlPanelImpl::OnResetStatistics(WORD, WORD, HWND, BOOL &handled)
{
    if (openDevice_) {
        ResetLatency(openDevice_->figures);
    }
    handled = TRUE;
    return 0;
}

void CControlPanelImpl::ReloadDevices()
{
    if (reloading_) {
        reloadDeferred_ = true;
        return;
    }
    reloading_ = true;
    RebuildControls();
    reloading_ = false;
    if (reloadDeferred_) {
        reloadDeferred_ = false;
        ReloadDevices();
    }
}

void CControlPanelImpl::RebuildControls()
{
    deviceList_.ResetContent();
    openDevice_.reset();
    bufferSizeList_.ResetContent();
    channelList_.ResetContent();
    formatList_.ResetContent();

    GetDlgItem(IDC_APPLY).EnableWindow(FALSE);
    SetDlgItemText(IDC_SAMPLE_RATE, kNotAvailable);
    SetDlgItemText(IDC_DRIVER_VERSION, kNotAvailable);

    const bool any = !devices_.empty();
    for (ATL::CComboBox *list : {&deviceList_, &bufferSizeList_, &channelList_, &formatList_}) {
        list->EnableWindow(any);
    }
    GetDlgItem(IDC_RESET).EnableWindow(any);
    if (!any) {
        deviceList_.SetCurSel(deviceList_.AddString(kNoDevices));
        return;
    }

    std::u16string chosen = devices_.begin()->first;
    if (std::optional<std::u16string> lastUsed = ReadLastUsedDeviceSerial(); lastUsed && devices_.contains(*lastUsed)) {
        chosen = *lastUsed;
    }
    for (const auto &[serial, device] : devices_) {
        const int index = deviceList_.AddString(EntryText(device).c_str());
        if (serial == chosen) {
            deviceList_.SetCurSel(index);
        }
    }
    openDevice_ = std::make_unique<SPanelDevice>(chosen, devices_.at(chosen).path);
    const DeviceConfiguration::SSettings &settings = openDevice_->settings;

    for (int32_t size : kBufferSizes) {
        AddChoice(bufferSizeList_, DecimalText(size), size, settings.bufferSize);
    }
    FillChannelList();
    AddChoice(formatList_, u"Float", static_cast<int32_t>(SampleFormat::Float),
              static_cast<int32_t>(settings.sampleFormat));
    AddChoice(formatList_, u"Fixed", static_cast<int32_t>(SampleFormat::Fixed),
              static_cast<int32_t>(settings.sampleFormat));
    SetDlgItemText(IDC_SAMPLE_RATE, SampleRateName(settings.sampleRate).c_str());
    UpdateDriverVersion();
}

void CControlPanelImpl::FillChannelList()
{
    const std::optional<ChannelCountsByRate> counts = GetChannelCounts(openDevice_->handle.get());
    if (!counts) {
        return;
    }
    const DeviceConfiguration::SSettings &settings = openDevice_->settings;
    const auto entry = counts->find(settings.sampleRate);
    if (entry == counts->end()) {
        const std::u16string text = u"Internal error. The device (serial: " + openDevice_->serial +
                                    u") is configured to use a sample rate that it does not support (" +
                                    SampleRateName(settings.sampleRate) +
                                    u"). Please change the sample rate from your DAW.";
        ::MessageBoxW(m_hWnd, text.c_str(), kCaption, MB_OK | MB_ICONERROR);
        return;
    }
    for (int32_t count : kChannelCounts) {
        if (count <= entry->second) {
            AddChoice(channelList_, DecimalText(count), count, settings.channelCount);
        }
    }
}

void CControlPanelImpl::UpdateDriverVersion()
{
    const std::optional<std::u16string> version = GetDriverVersionText(openDevice_->handle.get());
    SetDlgItemText(IDC_DRIVER_VERSION, (u"Thunderbolt Driver Version: " + (version ? *version : u"Error.")).c_str());
}

void CControlPanelImpl::UpdateStatistics()
{
    const std::optional<SInterruptStatistics> statistics =
        openDevice_ ? GetInterruptStatistics(openDevice_->handle.get()) : std::nullopt;
    if (!statistics) {
        // Once per failure period: the fields are not rewritten at every tick.
        if (!notAvailable_) {
            for (ATL::CEdit *field : {&missedInterruptsField_, &pcieLoadField_, &dpcLatencyField_}) {
                field->SetWindowText(kNotAvailable);
            }
            notAvailable_ = true;
        }
        return;
    }
    notAvailable_ = false;
    const std::optional<uint16_t> load = ReadLoadRegister(openDevice_->handle.get());
    const SStatisticsTexts texts =
        UpdateFigures(openDevice_->figures, *statistics, load, openDevice_->settings.sampleRate, counterFrequency_);
    missedInterruptsField_.SetWindowText(texts.missedInterrupts.c_str());
    pcieLoadField_.SetWindowText(texts.pcieLoad.c_str());
    dpcLatencyField_.SetWindowText(texts.dpcLatency.c_str());
}

void CControlPanelImpl::OnApply(bool closing)
{
    if (openDevice_) {
        SetDeviceSettings(openDevice_->handle.get(), openDevice_->settings);
        WriteDeviceSettings(openDevice_->serial, openDevice_->settings);
    }
    if (closing) {
        EndDialog(IDOK);
        return;
    }
    GetDlgItem(IDC_APPLY).EnableWindow(FALSE);
}

void CControlPanelImpl::OnToggleAlwaysOnTop()
{
    // From the stored value, not the window's state.
    const bool old = ReadKeepOnTop();
    SetTopmost(!old);
    WriteKeepOnTop(!old);
}

void CControlPanelImpl::SetTopmost(bool topmost)
{
    HMENU systemMenu = GetSystemMenu(FALSE);
    if (topmost) {
        SetWindowPos(HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOREDRAW);
        ::CheckMenuItem(systemMenu, ID_ALWAYS_ON_TOP, MF_BYCOMMAND | MF_CHECKED);
    } else {
        SetWindowPos(HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        ::CheckMenuItem(systemMenu, ID_ALWAYS_ON_TOP, MF_BYCOMMAND | MF_UNCHECKED);
    }
}

void CControlPanelImpl::RestorePlacement()
{
    // Set first: a placement that fails to apply is not tried again.
    placementRestored_ = true;
    const std::optional<std::array<uint8_t, 1024>> stored = ReadWindowPlacement();
    if (!stored) {
        return;
    }
    WINDOWPLACEMENT placement{};
    std::memcpy(&placement, stored->data(), sizeof(placement));
    SetWindowPlacement(&placement);
}

void CControlPanelImpl::StorePlacement()
{
    WINDOWPLACEMENT placement{};
    placement.length = sizeof(placement);
    if (!GetWindowPlacement(&placement)) {
        return;
    }
    std::vector<uint8_t> bytes(sizeof(placement));
    std::memcpy(bytes.data(), &placement, sizeof(placement));
    WriteWindowPlacement(bytes);
}

void CControlPanelImpl::OnSettingsChanged(RegistryChangeKind)
{
    HWND window = window_;
    if (window == nullptr || reloadPosted_.exchange(true)) {
        return;
    }
    if (!::PostMessageW(window, kReloadMessage, 0, 0)) {
        reloadPosted_ = false;
    }
}

void CControlPanelImpl::OnDeviceArrived(ThunderboltWatcher::Device device)
{
    const std::u16string serial = device.serial;
    devices_.insert_or_assign(serial, std::move(device));
    ReloadDevices();
}

void CControlPanelImpl::OnDeviceRemoved(ThunderboltWatcher::Device device)
{
    // While a reload runs (its message box open) the device stays until the deferred reload
    // replaces it: the reload still reads it.
    if (!reloading_ && openDevice_ && openDevice_->serial == device.serial) {
        openDevice_.reset();
    }
    devices_.erase(device.serial);
    ReloadDevices();
}
