// The test dialog on a real display, driven by real input (xdotool) and read back through the
// window manager (xprop) and from other processes, as a person and other programs meet it.
#include "GuiDriver.h"
#include "TestDialog.h"
#include "TestDialogProcedure.h"
#include "TestDisplay.h"

#include <win32/DialogTemplate.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace {

using gui_test::Eventually;

// The test dialog running modally on a thread of its own, as a program's UI thread runs it.
class VisibleDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_TEST_DISPLAY();
        // Nothing held down by a test before this one, and its windows gone: the window manager
        // moves the focus about while it clears them away.
        gui_test::Shell("xdotool mouseup 1 keyup Alt_L Shift_L Control_L 2>/dev/null");
        ASSERT_TRUE(Eventually([] { return gui_test::XidOfTitle("Test Dialog").empty(); }))
            << "a test dialog is left over";
        result_ = std::async(std::launch::async, [this] { return gui_test::RunTestDialog(dialog_); });
        window_ = gui_test::WaitUntilShown(dialog_);
        ASSERT_NE(window_, nullptr) << "the dialog did not show within 10 s";
        xid_ = gui_test::WaitForTitle("Test Dialog");
        ASSERT_FALSE(xid_.empty());
        // The window manager has given it the keyboard. (The active window's property alone can
        // still name the window of the test before, whose id a new process may get again.)
        ASSERT_TRUE(gui_test::KeepsKeyboard(xid_) && GetForegroundWindow() == window_)
            << "the dialog never kept the keyboard";
        // And the window manager has put it where the program says it is.
        ASSERT_TRUE(Eventually([&] {
            RECT rect;
            GetWindowRect(window_, &rect);
            gui_test::Point at = gui_test::Geometry(xid_);
            return at.x == rect.left && at.y == rect.top;
        })) << "the window manager and the program disagree on the dialog's place";
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::string lines;
            for (const std::string &line : dialog_.log.Lines()) {
                lines += "\n  " + line;
            }
            std::printf("what reached the dialog:%s\nkeyboard focus %s, dialog %s\n", lines.c_str(),
                        gui_test::KeyboardFocus().c_str(), xid_.c_str());
        }
        if (result_.valid()) {
            if (result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                PostMessageW(window_, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            }
            result_.wait_for(std::chrono::seconds(10));
        }
    }

    // The dialog's result once it has ended; -2 when it did not end within 10 s.
    INT_PTR Result()
    {
        return result_.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? result_.get() : -2;
    }

    HWND Focus() { return reinterpret_cast<HWND>(SendMessageW(window_, gui_test::kQueryFocus, 0, 0)); }
    HWND Item(int id) { return GetDlgItem(window_, id); }

    // The centre of a control on the screen.
    POINT CentreOf(HWND control)
    {
        RECT rect;
        GetWindowRect(control, &rect);
        return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
    }

    gui_test::TestDialog dialog_;
    std::future<INT_PTR> result_;
    HWND window_ = nullptr;
    std::string xid_;
};

TEST_F(VisibleDialog, EachControlStandsWhereItsTemplateRectangleSaysInDialogUnits)
{
    auto parsed = win32::ParseDialogTemplate(gui_test::TestTemplate());
    ASSERT_TRUE(parsed.has_value());
    RECT client{0, 0, parsed->cx, parsed->cy};
    MapDialogRect(window_, &client);
    RECT actual;
    GetClientRect(window_, &actual);
    EXPECT_EQ(actual.right, client.right);
    EXPECT_EQ(actual.bottom, client.bottom);
    POINT origin{0, 0};
    ClientToScreen(window_, &origin);
    for (const auto &item : parsed->items) {
        HWND control = Item(static_cast<int>(item.id));
        if (static_cast<int>(item.id) == -1) {
            control = GetWindow(window_, GW_CHILD); // the group box, the first control
        }
        ASSERT_NE(control, nullptr) << "no control " << item.id;
        // The dialog manager scales a control's place and its size each on its own.
        RECT place{item.x, item.y, item.cx, item.cy};
        MapDialogRect(window_, &place);
        RECT expected{place.left, place.top, place.left + place.right, place.top + place.bottom};
        RECT rect;
        GetWindowRect(control, &rect);
        SCOPED_TRACE("control " + std::to_string(static_cast<int>(item.id)));
        EXPECT_EQ(rect.left - origin.x, expected.left);
        EXPECT_EQ(rect.top - origin.y, expected.top);
        EXPECT_EQ(rect.right - rect.left, expected.right - expected.left);
        if (item.id == IDC_TEST_LIST) {
            // Closed, a drop-down list is one line high; its template height is with the list open.
            RECT dropped;
            SendMessageW(control, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
            EXPECT_EQ(dropped.bottom - dropped.top, expected.bottom - expected.top);
            EXPECT_LT(rect.bottom - rect.top, expected.bottom - expected.top);
        } else {
            EXPECT_EQ(rect.bottom - rect.top, expected.bottom - expected.top);
        }
    }
    // DS_CENTER: in the middle of the work area.
    RECT work, frame;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    GetWindowRect(window_, &frame);
    EXPECT_NEAR((frame.left + frame.right) / 2, (work.left + work.right) / 2, 1);
    EXPECT_NEAR((frame.top + frame.bottom) / 2, (work.top + work.bottom) / 2, 1);
}

TEST_F(VisibleDialog, TabAndShiftTabVisitTheTabStopsInTemplateOrder)
{
    const int order[] = {IDC_TEST_LIST, IDC_TEST_EDIT, IDOK, IDCANCEL, IDC_TEST_APPLY, IDC_TEST_LIST};
    EXPECT_EQ(Focus(), Item(order[0])) << "the first tab stop has the focus at start";
    for (size_t i = 1; i < std::size(order); ++i) {
        ASSERT_EQ(gui_test::Shell("xdotool key Tab"), 0);
        EXPECT_TRUE(Eventually([&] { return Focus() == Item(order[i]); })) << "after Tab number " << i;
    }
    ASSERT_EQ(gui_test::Shell("xdotool key shift+Tab"), 0);
    EXPECT_TRUE(Eventually([&] { return Focus() == Item(IDC_TEST_APPLY); })) << "Shift+Tab goes back";
}

TEST_F(VisibleDialog, EnterPressesTheDefaultButton)
{
    ASSERT_EQ(gui_test::Shell("xdotool key Return"), 0);
    EXPECT_EQ(Result(), IDOK);
}

TEST_F(VisibleDialog, EscapeCancels)
{
    ASSERT_EQ(gui_test::Shell("xdotool key Escape"), 0);
    EXPECT_EQ(Result(), IDCANCEL);
}

TEST_F(VisibleDialog, TheCloseBoxCancels)
{
    RECT frame;
    GetWindowRect(window_, &frame);
    // The close box is the right end of the caption.
    ASSERT_EQ(gui_test::Shell("xdotool mousemove " + std::to_string(frame.right - 20) + " " +
                              std::to_string(frame.top + 12) + " click 1"),
              0);
    EXPECT_EQ(Result(), IDCANCEL);
}

TEST_F(VisibleDialog, AClickOnAnItemOfTheOpenListSelectsItAndTellsTheDialog)
{
    HWND list = Item(IDC_TEST_LIST);
    POINT box = CentreOf(list);
    ASSERT_EQ(gui_test::Shell("xdotool mousemove " + std::to_string(box.x) + " " + std::to_string(box.y) + " click 1"),
              0);
    ASSERT_TRUE(Eventually([&] { return SendMessageW(list, CB_GETDROPPEDSTATE, 0, 0) != 0; }))
        << "the list did not open";
    RECT rect;
    GetWindowRect(list, &rect);
    auto itemHeight = static_cast<int>(SendMessageW(list, CB_GETITEMHEIGHT, 0, 0));
    int third = rect.bottom + 1 + 2 * itemHeight + itemHeight / 2;
    ASSERT_EQ(gui_test::Shell("xdotool mousemove " + std::to_string(box.x) + " " + std::to_string(third) + " click 1"),
              0);
    EXPECT_TRUE(dialog_.log.WaitFor("command " + std::to_string(IDC_TEST_LIST) + " " + std::to_string(CBN_SELCHANGE)));
    EXPECT_TRUE(dialog_.log.WaitFor("selected 2"));
    EXPECT_TRUE(Eventually([&] { return SendMessageW(list, CB_GETDROPPEDSTATE, 0, 0) == 0; }))
        << "the list stayed open";
    EXPECT_EQ(SendMessageW(list, CB_GETITEMDATA, 2, 0), 300);

    // The wheel scrolls the open list: its first row is then a later item.
    ASSERT_EQ(gui_test::Shell("xdotool mousemove " + std::to_string(box.x) + " " + std::to_string(box.y) + " click 1"),
              0);
    ASSERT_TRUE(Eventually([&] { return SendMessageW(list, CB_GETDROPPEDSTATE, 0, 0) != 0; }));
    int first = rect.bottom + 1 + itemHeight / 2;
    ASSERT_EQ(gui_test::Shell("xdotool mousemove " + std::to_string(box.x) + " " + std::to_string(first) +
                              " click 5 click 5"),
              0);
    ASSERT_EQ(
        gui_test::Shell("xdotool mousemove " + std::to_string(box.x + 1) + " " + std::to_string(first) + " click 1"),
        0);
    EXPECT_TRUE(Eventually([&] {
        auto selected = SendMessageW(list, CB_GETCURSEL, 0, 0);
        return selected > 2 && SendMessageW(list, CB_GETDROPPEDSTATE, 0, 0) == 0;
    })) << "selected "
        << SendMessageW(list, CB_GETCURSEL, 0, 0);
}

TEST_F(VisibleDialog, ArrowKeysChooseInTheClosedList)
{
    ASSERT_EQ(gui_test::Shell("xdotool key Down Down"), 0);
    EXPECT_TRUE(dialog_.log.WaitFor("selected 1"));
    EXPECT_TRUE(dialog_.log.WaitFor("selected 2"));
    ASSERT_EQ(gui_test::Shell("xdotool key Up"), 0);
    EXPECT_TRUE(Eventually([&] { return SendMessageW(Item(IDC_TEST_LIST), CB_GETCURSEL, 0, 0) == 1; }));
}

TEST_F(VisibleDialog, TheSystemMenusAddedItemReachesTheDialogAsASystemCommand)
{
    ASSERT_EQ(gui_test::Shell("xdotool key alt+space"), 0);
    // The menu opens with its first item, the added one, highlighted.
    ASSERT_TRUE(Eventually([] { return !gui_test::Output("xdotool search --class '^#32768$'").empty(); }))
        << "the system menu did not open";
    ASSERT_EQ(gui_test::Shell("xdotool key Return"), 0);
    EXPECT_TRUE(dialog_.log.WaitFor("syscommand " + std::to_string(gui_test::kAlwaysOnTop)));
    HMENU menu = GetSystemMenu(window_, FALSE);
    EXPECT_EQ(GetMenuItemID(menu, 0), gui_test::kAlwaysOnTop);
    EXPECT_EQ(CheckMenuItem(menu, gui_test::kAlwaysOnTop, MF_BYCOMMAND | MF_CHECKED), static_cast<DWORD>(MF_UNCHECKED));
    EXPECT_EQ(GetMenuState(menu, gui_test::kAlwaysOnTop, MF_BYCOMMAND) & MF_CHECKED, static_cast<UINT>(MF_CHECKED));
}

TEST_F(VisibleDialog, TopmostIsWhatTheWindowManagerReports)
{
    auto above = [&] {
        return gui_test::Output("xprop -id " + xid_ + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE") !=
               std::string::npos;
    };
    EXPECT_FALSE(above());
    ASSERT_TRUE(SetWindowPos(window_, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOREDRAW));
    EXPECT_TRUE(Eventually(above));
    EXPECT_TRUE(GetWindowLongW(window_, GWL_EXSTYLE) & WS_EX_TOPMOST);
    ASSERT_TRUE(SetWindowPos(window_, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_TRUE(Eventually([&] { return !above(); }));
}

TEST_F(VisibleDialog, DraggingTheCaptionMovesTheWindowBetweenEnterAndExitSizeMove)
{
    RECT before;
    GetWindowRect(window_, &before);
    int x = before.left + 60, y = before.top + 12;
    ASSERT_EQ(gui_test::Shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1"), 0);
    ASSERT_TRUE(dialog_.log.WaitFor("entersizemove"));
    for (int step = 1; step <= 4; ++step) {
        ASSERT_EQ(
            gui_test::Shell("xdotool mousemove " + std::to_string(x + 15 * step) + " " + std::to_string(y + 10 * step)),
            0);
    }
    ASSERT_EQ(gui_test::Shell("xdotool mouseup 1"), 0);
    ASSERT_TRUE(dialog_.log.WaitFor("exitsizemove"));
    RECT after;
    GetWindowRect(window_, &after);
    EXPECT_EQ(after.left - before.left, 60);
    EXPECT_EQ(after.top - before.top, 40);
    // The window manager sees it there too.
    EXPECT_TRUE(Eventually(
        [&] { return gui_test::Geometry(xid_).x == after.left && gui_test::Geometry(xid_).y == after.top; }));
}

TEST_F(VisibleDialog, AnotherProcessFindsItByTitleAndBringsItToTheFront)
{
    // Another window takes the foreground first.
    std::thread other([] { MessageBoxW(nullptr, u"In front", u"Other Window", MB_OK); });
    ASSERT_TRUE(Eventually([&] {
        HWND foreground = GetForegroundWindow();
        return foreground != nullptr && foreground != window_;
    })) << "the other window did not come to the front";
    EXPECT_EQ(gui_test::Shell(std::string(VEXLO_GUI_TEST_PROGRAM) + " raise 'Test Dialog'"), 0);
    EXPECT_TRUE(Eventually([&] { return GetForegroundWindow() == window_; })) << "the dialog was not raised";
    EXPECT_NE(gui_test::Shell(std::string(VEXLO_GUI_TEST_PROGRAM) + " raise 'No Such Window'"), 0);
    HWND box = FindWindowW(nullptr, u"Other Window");
    ASSERT_NE(box, nullptr);
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    other.join();
}

TEST_F(VisibleDialog, DisabledControlsAreSkippedByTab)
{
    // Disabling is the dialog thread's business only in its state; any thread may ask.
    EnableWindow(Item(IDC_TEST_EDIT), FALSE);
    EnableWindow(Item(IDOK), FALSE);
    EXPECT_FALSE(IsWindowEnabled(Item(IDC_TEST_EDIT)));
    ASSERT_EQ(gui_test::Shell("xdotool key Tab"), 0);
    EXPECT_TRUE(Eventually([&] { return Focus() == Item(IDCANCEL); }));
    // Enter presses the focused push button.
    ASSERT_EQ(gui_test::Shell("xdotool key Return"), 0);
    EXPECT_EQ(Result(), IDCANCEL);
}

TEST(VisibleWindows, APlacementWrittenAndReadBackSurvivesARestartOfTheProgram)
{
    REQUIRE_TEST_DISPLAY();
    std::filesystem::path file = std::filesystem::temp_directory_path() / ("placement-" + std::to_string(getpid()));
    std::filesystem::remove(file);
    const std::string show = std::string(VEXLO_GUI_TEST_PROGRAM) + " show " + file.string();

    gui_test::Child first(show);
    std::string xid = gui_test::WaitForTitle("Test Dialog");
    ASSERT_FALSE(xid.empty());
    gui_test::Point start = gui_test::Geometry(xid);
    ASSERT_EQ(gui_test::Shell("xdotool mousemove " + std::to_string(start.x + 60) + " " + std::to_string(start.y + 12) +
                              " mousedown 1"),
              0);
    for (int step = 1; step <= 4; ++step) {
        gui_test::Shell("xdotool mousemove " + std::to_string(start.x + 60 - 20 * step) + " " +
                        std::to_string(start.y + 12 - 15 * step));
    }
    ASSERT_EQ(gui_test::Shell("xdotool mouseup 1"), 0);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) == 44; }))
        << "the placement was not stored after the move";
    gui_test::Point moved = gui_test::Geometry(xid);
    // The key's release may find the window gone already: only the program's end tells.
    gui_test::Shell("xdotool key --window " + xid + " Escape 2>/dev/null");
    EXPECT_EQ(first.Wait(), IDCANCEL);

    gui_test::Child second(show);
    std::string again = gui_test::WaitForTitle("Test Dialog");
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(Eventually([&] {
        gui_test::Point now = gui_test::Geometry(again);
        return now.x == moved.x && now.y == moved.y;
    })) << "the second run's window is not where the first one was moved to";
    gui_test::Shell("xdotool key --window " + again + " Return 2>/dev/null");
    EXPECT_EQ(second.Wait(), IDOK);
    std::filesystem::remove(file);
}

TEST(VisibleWindows, AMessageBoxCanBeReadAndAnsweredFromOutsideTheProcess)
{
    REQUIRE_TEST_DISPLAY();
    auto answer = std::async(std::launch::async, [] {
        return MessageBoxW(nullptr, u"The device is configured for a rate it does not support.", u"Test Box", MB_OK);
    });
    std::string box = gui_test::WaitForTitle("Test Box");
    ASSERT_FALSE(box.empty()) << "no message box on the screen: " << gui_test::Output("xwininfo -root -tree");
    std::string tree = gui_test::Output("xwininfo -tree -id " + box);
    EXPECT_NE(tree.find("\"The device is configured for a rate it does not support.\""), std::string::npos) << tree;
    std::string ok = gui_test::ChildNamed(box, "OK");
    ASSERT_FALSE(ok.empty()) << tree;
    ASSERT_EQ(gui_test::Shell("xdotool mousemove --window " + ok + " 10 8 click 1"), 0);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), IDOK);
}

TEST(NoDisplay, DialogsFailCleanlyWhileMessageOnlyWindowsAndTheMessageBoxWork)
{
    std::string output =
        gui_test::Output("env -u DISPLAY " + std::string(VEXLO_GUI_TEST_PROGRAM) + " nodisplay 2>&1; echo exit=$?");
    EXPECT_NE(output.find("No display: Shown as text"), std::string::npos) << output;
    EXPECT_NE(output.find("user32: no display (DISPLAY is not set)"), std::string::npos) << output;
    EXPECT_NE(output.find("exit=0"), std::string::npos) << output;
}

} // namespace
