// The ATL dialog classes over the test dialog: CSimpleDialog's modal loop, centring and closing
// buttons, a message map chained to it, and the control wrappers on the dialog's controls.
#include "GuiDriver.h"
#include "TestDialog.h"
#include "TestDisplay.h"

#include <atlctrls.h>
#include <atlwin.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

namespace {

class CTestDialog : public ATL::CSimpleDialog<IDD_TEST_DIALOG, TRUE> {
public:
    BEGIN_MSG_MAP(CTestDialog)
    MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
    COMMAND_HANDLER(IDC_TEST_LIST, CBN_SELCHANGE, OnListChanged)
    COMMAND_ID_HANDLER(IDC_TEST_APPLY, OnApply)
    CHAIN_MSG_MAP(CSimpleDialog)
    END_MSG_MAP()

    LRESULT OnInitDialog(UINT message, WPARAM wParam, LPARAM lParam, BOOL &handled)
    {
        // The base centres the dialog; this one fills its list first.
        m_list = GetDlgItem(IDC_TEST_LIST);
        m_edit = GetDlgItem(IDC_TEST_EDIT);
        for (const char16_t *text : {u"32", u"64", u"128"}) {
            int index = m_list.AddString(text);
            m_list.SetItemData(index, static_cast<DWORD_PTR>(32) << index);
        }
        m_list.SetCurSel(1);
        SetDlgItemText(IDC_TEST_EDIT, u"   5");
        window = m_hWnd;
        return CSimpleDialog::OnInitDialog(message, wParam, lParam, handled);
    }

    LRESULT OnListChanged(WORD, WORD, HWND, BOOL &)
    {
        chosen = static_cast<int>(m_list.GetItemData(m_list.GetCurSel()));
        return 0;
    }

    LRESULT OnApply(WORD, WORD, HWND, BOOL &)
    {
        applied = true;
        return 0;
    }

    ATL::CComboBox m_list;
    ATL::CEdit m_edit;
    std::atomic<HWND> window{nullptr};
    std::atomic<int> chosen{0};
    std::atomic<bool> applied{false};
};

TEST(AtlDialogs, ASimpleDialogRunsModallyWithItsMessageMapAndEndsWithTheButtonsId)
{
    REQUIRE_TEST_DISPLAY();
    CTestDialog dialog;
    auto result = std::async(std::launch::async, [&] { return dialog.DoModal(nullptr); });
    std::string xid = gui_test::WaitForTitle("Test Dialog");
    ASSERT_FALSE(xid.empty());
    HWND window = dialog.window;
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(gui_test::KeepsKeyboard(xid));

    // Centred: in the middle of the work area, as there is no owner.
    RECT work, frame;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    GetWindowRect(window, &frame);
    EXPECT_NEAR((frame.left + frame.right) / 2, (work.left + work.right) / 2, 1);

    ATL::CComboBox list(GetDlgItem(window, IDC_TEST_LIST));
    EXPECT_EQ(list.GetCount(), 3);
    EXPECT_EQ(list.GetCurSel(), 1);
    WCHAR text[8];
    EXPECT_EQ(list.GetLBText(2, text), 3);
    EXPECT_EQ(std::u16string(text), u"128");
    EXPECT_EQ(list.FindStringExact(-1, u"32"), 0);
    EXPECT_EQ(list.SetCurSel(7), CB_ERR);
    EXPECT_EQ(list.GetCurSel(), -1);
    list.SetCurSel(0);

    // A user's choice reaches the handler in the message map.
    ASSERT_EQ(gui_test::Shell("xdotool key Down"), 0);
    EXPECT_TRUE(gui_test::Eventually([&] { return dialog.chosen == 64; }));
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(IDC_TEST_APPLY, BN_CLICKED), 0);
    EXPECT_TRUE(dialog.applied);

    ATL::CEdit edit(GetDlgItem(window, IDC_TEST_EDIT));
    edit.SetSel(0, -1);
    int start = -1, end = -1;
    edit.GetSel(start, end);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 4);

    // Cancel through the base's map ends the loop with its id, and the object lets the window go.
    ASSERT_EQ(gui_test::Shell("xdotool key Escape"), 0);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), IDCANCEL);
    EXPECT_EQ(dialog.m_hWnd, nullptr);
}

} // namespace
