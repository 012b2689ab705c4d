// Wrappers of the system's controls over CWindow: a drop-down list (CComboBox) and an edit
// control (CEdit), each a window handle with its control's messages as calls.
//
//   CComboBox list(GetDlgItem(IDC_LIST));
//   int index = list.AddString(u"1024");
//   list.SetItemData(index, 1024);
//   list.SetCurSel(index);
#pragma once

#include <atlwin.h>

namespace ATL {

template <class TBase = CWindow>
class CComboBoxT : public TBase {
public:
    CComboBoxT(HWND hWnd = nullptr) noexcept : TBase(hWnd) {}
    CComboBoxT &operator=(HWND hWnd) noexcept
    {
        this->m_hWnd = hWnd;
        return *this;
    }

    // The new item's index; CB_ERR or CB_ERRSPACE when it could not be added.
    int AddString(LPCWSTR lpszString) noexcept { return Send(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(lpszString)); }
    int InsertString(int nIndex, LPCWSTR lpszString) noexcept
    {
        return Send(CB_INSERTSTRING, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(lpszString));
    }
    int DeleteString(UINT nIndex) noexcept { return Send(CB_DELETESTRING, nIndex, 0); }
    void ResetContent() noexcept { Send(CB_RESETCONTENT, 0, 0); }
    int GetCount() const noexcept { return Send(CB_GETCOUNT, 0, 0); }

    // -1 clears the selection; an index out of range too, and gives CB_ERR.
    int SetCurSel(int nSelect) noexcept { return Send(CB_SETCURSEL, static_cast<WPARAM>(nSelect), 0); }
    int GetCurSel() const noexcept { return Send(CB_GETCURSEL, 0, 0); }

    int SetItemData(int nIndex, DWORD_PTR dwItemData) noexcept
    {
        return Send(CB_SETITEMDATA, static_cast<WPARAM>(nIndex), static_cast<LPARAM>(dwItemData));
    }
    DWORD_PTR GetItemData(int nIndex) const noexcept
    {
        return static_cast<DWORD_PTR>(::SendMessageW(this->m_hWnd, CB_GETITEMDATA, static_cast<WPARAM>(nIndex), 0));
    }

    int GetLBTextLen(int nIndex) const noexcept { return Send(CB_GETLBTEXTLEN, static_cast<WPARAM>(nIndex), 0); }
    // The item's text into `lpszText`, which has room for GetLBTextLen + 1 characters.
    int GetLBText(int nIndex, LPWSTR lpszText) const noexcept
    {
        return Send(CB_GETLBTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(lpszText));
    }
    int FindStringExact(int nIndexStart, LPCWSTR lpszFind) const noexcept
    {
        return Send(CB_FINDSTRINGEXACT, static_cast<WPARAM>(nIndexStart), reinterpret_cast<LPARAM>(lpszFind));
    }

    void ShowDropDown(BOOL bShowIt = TRUE) noexcept { Send(CB_SHOWDROPDOWN, bShowIt, 0); }
    BOOL GetDroppedState() const noexcept { return Send(CB_GETDROPPEDSTATE, 0, 0) != 0; }
    int GetItemHeight() const noexcept { return Send(CB_GETITEMHEIGHT, 0, 0); }

private:
    int Send(UINT message, WPARAM wParam, LPARAM lParam) const noexcept
    {
        return static_cast<int>(::SendMessageW(this->m_hWnd, message, wParam, lParam));
    }
};

using CComboBox = CComboBoxT<CWindow>;

template <class TBase = CWindow>
class CEditT : public TBase {
public:
    CEditT(HWND hWnd = nullptr) noexcept : TBase(hWnd) {}
    CEditT &operator=(HWND hWnd) noexcept
    {
        this->m_hWnd = hWnd;
        return *this;
    }

    // Selects from `nStartChar` to `nEndChar` (-1: to the end; a start of -1 removes the selection).
    void SetSel(int nStartChar, int nEndChar) noexcept
    {
        ::SendMessageW(this->m_hWnd, EM_SETSEL, static_cast<WPARAM>(nStartChar), nEndChar);
    }
    void GetSel(int &nStartChar, int &nEndChar) const noexcept
    {
        DWORD start = 0, end = 0;
        ::SendMessageW(this->m_hWnd, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
        nStartChar = static_cast<int>(start);
        nEndChar = static_cast<int>(end);
    }
    BOOL SetReadOnly(BOOL bReadOnly = TRUE) noexcept
    {
        return static_cast<BOOL>(::SendMessageW(this->m_hWnd, EM_SETREADONLY, bReadOnly, 0));
    }
};

using CEdit = CEditT<CWindow>;

} // namespace ATL
