// The control panel on a real display against a real device host, driven by real input
// (xdotool): the dialog runs modally on a thread of the test's process, as the program's UI
// thread runs it, so that its controls and the settings it writes can be read back directly;
// the program's own start, second start and placement across a restart run the real program.
#include "../../devicelib/HostMachine.h"

#include <ControlPanelDialog.h>
#include <DriverClient.h>
#include <SettingsStore.h>

#include "GuiDriver.h"
#include "TestDisplay.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using devicelib::test::HostMachine;
using gui_test::Eventually;

constexpr char kTitle[] = "Vexlo ASIO Control Panel";
constexpr char16_t kWideTitle[] = u"Vexlo ASIO Control Panel";

std::string Narrow(const std::u16string &text)
{
    std::string narrow;
    for (char16_t unit : text) {
        narrow.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return narrow;
}

std::string Click(POINT at)
{
    return "xdotool mousemove " + std::to_string(at.x) + " " + std::to_string(at.y) + " click 1";
}

// Nothing held down by a test before this one (a key whose window went before its release is
// still down for the next).
void ReleaseEverything()
{
    gui_test::Shell("xdotool mouseup 1 keyup Alt_L Shift_L Control_L Return Escape 2>/dev/null");
}

class Panel : public testing::Test {
protected:
    // Starts the panel with the devices of `description` plugged in.
    void Start(const std::string &description)
    {
        machine_ = std::make_unique<HostMachine>(description);
        ASSERT_TRUE(machine_->Started()) << machine_->StartError();
        Show();
    }
    void Show()
    {
        ReleaseEverything();
        result_ = std::async(std::launch::async, [] {
            CControlPanelImpl panel(GetModuleHandleW(nullptr));
            return panel.DoModal(nullptr);
        });
        ASSERT_TRUE(Eventually([&] {
            return (window_ = FindWindowW(nullptr, kWideTitle)) != nullptr && IsWindowVisible(window_);
        })) << "the panel did not show";
        xid_ = gui_test::WaitForTitle(kTitle);
        ASSERT_FALSE(xid_.empty());
        ASSERT_TRUE(Eventually([&] { return gui_test::KeyboardFocus() == xid_; }))
            << "the panel never got the keyboard";
    }
    void SetUp() override { REQUIRE_TEST_DISPLAY(); }
    // Whatever a failed test left open (a message box over the panel included) is cancelled,
    // window by window, until the dialog's thread has ended.
    void TearDown() override
    {
        if (!result_.valid()) {
            return;
        }
        for (int attempt = 0; attempt < 100 && result_.wait_for(100ms) != std::future_status::ready; ++attempt) {
            if (HWND open = FindWindowW(nullptr, kWideTitle)) {
                PostMessageW(open, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            }
        }
    }
    INT_PTR Result() { return result_.wait_for(10s) == std::future_status::ready ? result_.get() : -2; }

    HWND Item(int id) { return GetDlgItem(window_, id); }
    std::string Text(int id)
    {
        WCHAR text[512] = {};
        GetWindowTextW(Item(id), text, 512);
        return Narrow(text);
    }
    bool Enabled(int id) { return IsWindowEnabled(Item(id)) != FALSE; }
    int Selected(int id) { return static_cast<int>(SendMessageW(Item(id), CB_GETCURSEL, 0, 0)); }
    std::string SelectedText(int id)
    {
        const int selected = Selected(id);
        if (selected == CB_ERR) {
            return {};
        }
        WCHAR text[512] = {};
        SendMessageW(Item(id), CB_GETLBTEXT, static_cast<WPARAM>(selected), reinterpret_cast<LPARAM>(text));
        return Narrow(text);
    }
    int Count(int id) { return static_cast<int>(SendMessageW(Item(id), CB_GETCOUNT, 0, 0)); }
    POINT CentreOf(HWND control)
    {
        RECT rect;
        GetWindowRect(control, &rect);
        return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
    }
    // Opens the drop-down list `id` with a click and picks its item `index` with the keys.
    void Choose(int id, int index)
    {
        HWND list = Item(id);
        ASSERT_EQ(gui_test::Shell(Click(CentreOf(list))), 0);
        ASSERT_TRUE(Eventually([&] { return SendMessageW(list, CB_GETDROPPEDSTATE, 0, 0) != 0; }))
            << "the list did not open";
        std::string keys = "xdotool key Home";
        for (int i = 0; i < index; ++i) {
            keys += " Down";
        }
        ASSERT_EQ(gui_test::Shell(keys + " Return"), 0);
        ASSERT_TRUE(Eventually([&] {
            return Selected(id) == index && SendMessageW(list, CB_GETDROPPEDSTATE, 0, 0) == 0;
        })) << "selected "
            << Selected(id);
    }

    std::unique_ptr<HostMachine> machine_;
    std::future<INT_PTR> result_;
    HWND window_ = nullptr;
    std::string xid_;
};

constexpr char kTwoDevices[] = R"(
[[device]]
preset = "compact"
serial = "B2"
name = "Studio B"

[[device]]
preset = "full"
serial = "A1"
name = ""
)";

TEST_F(Panel, StartsWithoutDevicesAndFillsWhenOneIsPluggedIn)
{
    Start("");
    EXPECT_EQ(SelectedText(IDC_DEVICE), "No devices connected");
    for (int id : {IDC_DEVICE, IDC_BUFFER_SIZE, IDC_CHANNELS, IDC_FORMAT, IDC_RESET, IDC_APPLY}) {
        EXPECT_FALSE(Enabled(id)) << "control " << id;
    }
    EXPECT_EQ(Text(IDC_SAMPLE_RATE), "N/A");
    EXPECT_EQ(Text(IDC_DRIVER_VERSION), "N/A");
    EXPECT_TRUE(Eventually([&] {
        return Text(IDC_MISSED_IRS) == "N/A" && Text(IDC_PCIE_LOAD) == "N/A" && Text(IDC_DPC_LATENCY) == "N/A";
    }));
    // No plug-in beside the test: its version is an error, which differs from the panel's.
    EXPECT_EQ(Text(IDC_PLUGIN_VERSION).rfind("ASIO Plugin Version: Error (MISMATCH! Panel: ", 0), 0u)
        << Text(IDC_PLUGIN_VERSION);

    nlohmann::json plugged = machine_->Host().Call({{"command", "plug"}, {"preset", "compact"}, {"serial", "VX7"}});
    ASSERT_TRUE(plugged["ok"]) << plugged;
    ASSERT_TRUE(Eventually([&] { return SelectedText(IDC_DEVICE) == "VX7 (Vexlo TB Interface)"; }))
        << SelectedText(IDC_DEVICE);
    for (int id : {IDC_DEVICE, IDC_BUFFER_SIZE, IDC_CHANNELS, IDC_FORMAT, IDC_RESET}) {
        EXPECT_TRUE(Enabled(id)) << "control " << id;
    }
    EXPECT_FALSE(Enabled(IDC_APPLY));
    EXPECT_EQ(Text(IDC_SAMPLE_RATE), "48 kHz");
    EXPECT_EQ(Text(IDC_DRIVER_VERSION), "Thunderbolt Driver Version: 1.1.2");
    EXPECT_EQ(SelectedText(IDC_BUFFER_SIZE), "1024");
    EXPECT_EQ(SelectedText(IDC_CHANNELS), "64") << "the compact device's 48 kHz maximum is its default";
    EXPECT_EQ(Count(IDC_CHANNELS), 2) << "16 and 64: none above the device's maximum";
    EXPECT_EQ(SelectedText(IDC_FORMAT), "Float");
}

TEST_F(Panel, TwoDevicesListedBySerialAndAnotherChosen)
{
    Start(kTwoDevices);
    ASSERT_EQ(Count(IDC_DEVICE), 2);
    EXPECT_EQ(SelectedText(IDC_DEVICE), "A1");
    EXPECT_EQ(Count(IDC_CHANNELS), 4) << "the full device offers 256 at 48 kHz";
    EXPECT_FALSE(ReadLastUsedDeviceSerial()) << "opening the first device writes nothing";

    Choose(IDC_DEVICE, 1);
    EXPECT_TRUE(Eventually([&] { return ReadLastUsedDeviceSerial() == u"B2"; }));
    // Opened once the change comes back through the settings watcher.
    EXPECT_TRUE(Eventually([&] { return SelectedText(IDC_DEVICE) == "B2 (Studio B)" && Count(IDC_CHANNELS) == 2; }));
}

TEST_F(Panel, ABufferSizeAppliedReachesTheSettingsAndTheDriver)
{
    Start(kTwoDevices);
    Choose(IDC_BUFFER_SIZE, 3); // 256
    EXPECT_TRUE(Eventually([&] { return Enabled(IDC_APPLY); }));
    ASSERT_EQ(gui_test::Shell(Click(CentreOf(Item(IDC_APPLY)))), 0);
    ASSERT_TRUE(Eventually([&] {
        std::optional<DeviceConfiguration::SSettings> stored = ReadDeviceSettings(u"A1");
        return stored && stored->bufferSize == 256;
    }));
    DeviceHandle device = OpenDeviceHandle(HostMachine::PathOf(u"A1"));
    std::optional<SETTINGS_RECORD> applied = GetDeviceSettingsRecord(device.get());
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->bufferSizeCode, static_cast<ULONG>(SizeCode(256)));
    EXPECT_TRUE(Eventually([&] { return !Enabled(IDC_APPLY) && SelectedText(IDC_BUFFER_SIZE) == "256"; }));

    // OK applies too, and ends the dialog with 1.
    Choose(IDC_FORMAT, 1); // Fixed
    ASSERT_EQ(gui_test::Shell("xdotool key Return"), 0);
    EXPECT_EQ(Result(), IDOK);
    std::optional<DeviceConfiguration::SSettings> stored = ReadDeviceSettings(u"A1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->sampleFormat, SampleFormat::Fixed);
}

TEST_F(Panel, StatisticsShowWhileADeviceStreamsAndResetStartsTheLatencyAgain)
{
    Start(kTwoDevices);
    ASSERT_TRUE(Eventually([&] { return Text(IDC_MISSED_IRS) == "N/A"; }));
    // An ASIO host plays through the plug-in, registered on this machine.
    ASSERT_EQ(
        gui_test::Shell("'" + std::string(VEXLO_BIN) + "/vexlo-regsvr' -s '" + VEXLO_BIN + "/Vexlo ASIO Plugin.dll'"),
        0);
    {
        gui_test::Child host("'" + std::string(VEXLO_BIN) + "/vexlo-asiohost' play --tone 440 --seconds 6 --quiet");
        ASSERT_TRUE(Eventually([&] { return Text(IDC_MISSED_IRS) == "   0"; })) << Text(IDC_MISSED_IRS);
        EXPECT_NE(Text(IDC_PCIE_LOAD).find("% ("), std::string::npos) << Text(IDC_PCIE_LOAD);
        EXPECT_NE(Text(IDC_DPC_LATENCY).find(" ("), std::string::npos) << Text(IDC_DPC_LATENCY);
        ASSERT_EQ(gui_test::Shell(Click(CentreOf(Item(IDC_RESET)))), 0);
        EXPECT_TRUE(Eventually([&] { return Text(IDC_DPC_LATENCY).find(" (") != std::string::npos; }));
        EXPECT_EQ(host.Wait(), 0);
    }
    EXPECT_TRUE(Eventually([&] { return Text(IDC_MISSED_IRS) == "N/A" && Text(IDC_PCIE_LOAD) == "N/A"; }))
        << "the stream ended";
}

TEST_F(Panel, AlwaysOnTopTwiceFromTheSystemMenu)
{
    Start(kTwoDevices);
    auto above = [&] {
        return gui_test::Output("xprop -id " + xid_ + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE") !=
               std::string::npos;
    };
    EXPECT_FALSE(above());
    for (bool on : {true, false}) {
        ASSERT_EQ(gui_test::Shell("xdotool key alt+space"), 0);
        ASSERT_TRUE(Eventually([] { return !gui_test::Output("xdotool search --class '^#32768$'").empty(); }))
            << "the system menu did not open";
        ASSERT_EQ(gui_test::Shell("xdotool key Return"), 0);
        EXPECT_TRUE(Eventually([&] { return above() == on && ReadKeepOnTop() == on; })) << "on " << on;
        const UINT state = GetMenuState(GetSystemMenu(window_, FALSE), ID_ALWAYS_ON_TOP, MF_BYCOMMAND);
        EXPECT_EQ((state & MF_CHECKED) != 0, on);
    }
    EXPECT_EQ(ReadDwordValue(kControlPanelKey, u"KeepOnTop"), 0u);
}

TEST_F(Panel, SurpriseRemovingTheOpenDeviceOpensTheOtherAndThenNone)
{
    Start(kTwoDevices);
    ASSERT_EQ(SelectedText(IDC_DEVICE), "A1");
    nlohmann::json reply = machine_->Host().Call({{"command", "surprise-remove"}, {"device", 2}});
    ASSERT_TRUE(reply["ok"]) << reply;
    EXPECT_TRUE(Eventually([&] { return Count(IDC_DEVICE) == 1 && SelectedText(IDC_DEVICE) == "B2 (Studio B)"; }));
    reply = machine_->Host().Call({{"command", "surprise-remove"}, {"device", 1}});
    ASSERT_TRUE(reply["ok"]) << reply;
    EXPECT_TRUE(Eventually([&] { return SelectedText(IDC_DEVICE) == "No devices connected" && !Enabled(IDC_DEVICE); }));
    EXPECT_EQ(Text(IDC_DRIVER_VERSION), "N/A");
}

TEST_F(Panel, AStoredRateTheDeviceLacksIsTheInternalErrorAtEveryReload)
{
    machine_ = std::make_unique<HostMachine>(kTwoDevices);
    ASSERT_TRUE(machine_->Started()) << machine_->StartError();
    // The compact device has no 384 kHz.
    WriteLastUsedDeviceSerial(u"B2");
    WriteDeviceSettings(u"B2", {16, 512, SampleRate::Hz384000, SampleFormat::Float});
    result_ = std::async(std::launch::async, [] {
        CControlPanelImpl panel(GetModuleHandleW(nullptr));
        return panel.DoModal(nullptr);
    });
    const std::string text =
        "Internal error. The device (serial: B2) is configured to use a sample rate that it does not "
        "support (384 kHz). Please change the sample rate from your DAW.";
    auto boxShown = [&] {
        return gui_test::Output("xwininfo -root -tree").find("\"" + text + "\"") != std::string::npos;
    };
    // Answers the box, and any that a reload brings back at once, until the panel stands alone.
    auto answer = [&] {
        for (int answered = 0; answered < 5; ++answered) {
            if (!Eventually([&] {
                    return gui_test::Output("xwininfo -tree -id " + gui_test::KeyboardFocus())
                               .find("\"" + text + "\"") != std::string::npos;
                })) {
                return false;
            }
            gui_test::Shell("xdotool key Return");
            if (Eventually([&] { return !boxShown(); }, 2s)) {
                return true;
            }
        }
        return false;
    };
    for (int shown = 1; shown <= 2; ++shown) {
        ASSERT_TRUE(Eventually(boxShown)) << "message " << shown << ": " << gui_test::Output("xwininfo -root -tree");
        ASSERT_TRUE(answer()) << "the message box was not answered";
        // The box had the panel's title too; now only the panel has it.
        window_ = FindWindowW(nullptr, kWideTitle);
        ASSERT_TRUE(Eventually([&] { return Text(IDC_SAMPLE_RATE) == "384 kHz"; }));
        EXPECT_EQ(Count(IDC_CHANNELS), 0);
        // It comes back at the next reload while the rate is still stored.
        if (shown == 1) {
            WriteKeepOnTop(false);
        }
    }
}

TEST_F(Panel, SettingsOfTheWrongTypeOrSizeAndACountTheListLacks)
{
    machine_ = std::make_unique<HostMachine>(kTwoDevices);
    ASSERT_TRUE(machine_->Started()) << machine_->StartError();
    // B2's settings are unreadable (a text where a number belongs): its defaults are shown. A1's
    // channel count is one the list does not offer. The stored placement is too short to be one.
    WriteDeviceSettings(u"B2", {16, 256, SampleRate::Hz48000, SampleFormat::Fixed});
    WriteStringValue(std::u16string(kSettingsKey) + u"\\B2", u"ChannelCount", u"sixteen");
    WriteDeviceSettings(u"A1", {32, 256, SampleRate::Hz48000, SampleFormat::Float});
    WriteWindowPlacement(std::vector<uint8_t>(20, 0x7F));
    Show();
    EXPECT_EQ(SelectedText(IDC_BUFFER_SIZE), "256");
    EXPECT_EQ(Selected(IDC_CHANNELS), CB_ERR) << "32 is not offered";
    RECT frame;
    GetWindowRect(window_, &frame);
    RECT work;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    EXPECT_NEAR((frame.left + frame.right) / 2, (work.left + work.right) / 2, 1) << "centred, not placed";

    // A change in another list puts 0 into the channel count, and Apply stores it.
    Choose(IDC_FORMAT, 1);
    ASSERT_EQ(gui_test::Shell(Click(CentreOf(Item(IDC_APPLY)))), 0);
    EXPECT_TRUE(
        Eventually([&] { return ReadDwordValue(std::u16string(kSettingsKey) + u"\\A1", u"ChannelCount") == 0u; }));

    Choose(IDC_DEVICE, 1);
    ASSERT_TRUE(Eventually([&] { return SelectedText(IDC_DEVICE) == "B2 (Studio B)"; }));
    EXPECT_EQ(SelectedText(IDC_BUFFER_SIZE), "1024") << "the device's defaults";
    EXPECT_EQ(SelectedText(IDC_CHANNELS), "64");
    EXPECT_EQ(SelectedText(IDC_FORMAT), "Float");
}

// The program, with the leak checker of the sanitizer build told of fontconfig's caches.
std::string PanelCommand()
{
    return "LSAN_OPTIONS=suppressions='" + std::string(VEXLO_LSAN_SUPPRESSIONS) + "' '" + VEXLO_CONTROL_PANEL + "'";
}

// The real program: a second start raises the first and ends with -1; a moved window is where
// it was after a restart.
class Program : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_TEST_DISPLAY();
        ReleaseEverything();
        machine_ = std::make_unique<HostMachine>(kTwoDevices);
        ASSERT_TRUE(machine_->Started()) << machine_->StartError();
    }
    std::string Start(std::unique_ptr<gui_test::Child> &child)
    {
        child = std::make_unique<gui_test::Child>(PanelCommand());
        return gui_test::WaitForTitle(kTitle);
    }
    std::unique_ptr<HostMachine> machine_;
};

TEST_F(Program, ASecondStartRaisesTheFirstAndEndsWithMinusOne)
{
    std::unique_ptr<gui_test::Child> first;
    const std::string xid = Start(first);
    ASSERT_FALSE(xid.empty());
    std::thread other([] { MessageBoxW(nullptr, u"In front", u"Other Window", MB_OK); });
    ASSERT_TRUE(Eventually([&] { return gui_test::KeyboardFocus() != xid; }));
    gui_test::Child second(PanelCommand());
    EXPECT_EQ(second.Wait(), 255);
    EXPECT_TRUE(Eventually([&] { return gui_test::KeyboardFocus() == xid; })) << "the first panel was not raised";
    PostMessageW(FindWindowW(nullptr, u"Other Window"), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    other.join();
    ASSERT_TRUE(Eventually([&] { return gui_test::KeyboardFocus() == xid; }));
    gui_test::Shell("xdotool key Escape");
    EXPECT_EQ(first->Wait(), 0) << "Escape cancels, and the program ends with 0";
}

TEST_F(Program, AMovedPanelOpensWhereItWasLeft)
{
    std::unique_ptr<gui_test::Child> first;
    const std::string xid = Start(first);
    ASSERT_FALSE(xid.empty());
    const gui_test::Point start = gui_test::Geometry(xid);
    ASSERT_EQ(gui_test::Shell("xdotool mousemove " + std::to_string(start.x + 60) + " " + std::to_string(start.y + 12) +
                              " mousedown 1"),
              0);
    for (int step = 1; step <= 4; ++step) {
        gui_test::Shell("xdotool mousemove " + std::to_string(start.x + 60 + 20 * step) + " " +
                        std::to_string(start.y + 12 + 15 * step));
    }
    ASSERT_EQ(gui_test::Shell("xdotool mouseup 1"), 0);
    ASSERT_TRUE(Eventually([] { return ReadWindowPlacement().has_value(); })) << "the placement was not stored";
    const gui_test::Point moved = gui_test::Geometry(xid);
    EXPECT_EQ(moved.x, start.x + 80);
    gui_test::Shell("xdotool key Escape");
    EXPECT_EQ(first->Wait(), 0);

    std::unique_ptr<gui_test::Child> second;
    const std::string again = Start(second);
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(Eventually([&] {
        const gui_test::Point now = gui_test::Geometry(again);
        return now.x == moved.x && now.y == moved.y;
    })) << "not where the first run was moved to";
    ASSERT_TRUE(Eventually([&] { return gui_test::KeyboardFocus() == again; }));
    gui_test::Shell("xdotool key Escape");
    EXPECT_EQ(second->Wait(), 0);
}

TEST_F(Program, BesideThePlugInItShowsOneVersionAndAHostsStream)
{
    // The real program in bin/, beside the real plug-in, while an ASIO host plays through it.
    ASSERT_EQ(
        gui_test::Shell("'" + std::string(VEXLO_BIN) + "/vexlo-regsvr' -s '" + VEXLO_BIN + "/Vexlo ASIO Plugin.dll'"),
        0);
    std::unique_ptr<gui_test::Child> panel;
    const std::string xid = Start(panel);
    ASSERT_FALSE(xid.empty());
    auto shows = [&](const std::string &text) {
        return gui_test::Output("xwininfo -tree -id " + xid).find("\"" + text + "\"") != std::string::npos;
    };
    EXPECT_TRUE(Eventually([&] { return shows("ASIO Plugin Version: 1.1.2"); }))
        << gui_test::Output("xwininfo -tree -id " + xid);
    EXPECT_TRUE(shows("Thunderbolt Driver Version: 1.1.2"));
    {
        gui_test::Child host("'" + std::string(VEXLO_BIN) + "/vexlo-asiohost' play --tone 440 --seconds 4 --quiet");
        ASSERT_TRUE(Eventually([&] { return shows("   0"); })) << gui_test::Output("xwininfo -tree -id " + xid);
        // For the README: VEXLO_PANEL_SCREENSHOT names the file.
        if (const char *shot = std::getenv("VEXLO_PANEL_SCREENSHOT")) {
            std::this_thread::sleep_for(500ms);
            gui_test::Shell("import -window " + xid + " -frame '" + shot + "'");
        }
        EXPECT_EQ(host.Wait(), 0);
    }
    EXPECT_TRUE(Eventually([&] { return shows("N/A"); })) << "the stream ended";
    ASSERT_TRUE(Eventually([&] { return gui_test::KeyboardFocus() == xid; }));
    gui_test::Shell("xdotool key Escape");
    EXPECT_EQ(panel->Wait(), 0);
}

} // namespace
