// The ATL subset's windows: CWindow (a window handle with the Win32 calls on it), the message
// map (CMessageMap and the BEGIN_MSG_MAP macros), and dialogs from a template, CSimpleDialog with
// its bases CDialogImplBaseT and CWindowImplRoot.
//
//   class CMyDialog : public ATL::CSimpleDialog<IDD_MY_DIALOG, TRUE> {
//   public:
//       BEGIN_MSG_MAP(CMyDialog)
//           MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
//           COMMAND_HANDLER(IDC_LIST, CBN_SELCHANGE, OnSelect)
//           CHAIN_MSG_MAP(CSimpleDialog)
//       END_MSG_MAP()
//       ...
//   };
//   CMyDialog().DoModal();
#pragma once

#include <atlbase.h>
#include <windows.h>

namespace ATL {

// A window handle and the calls made on it; it owns nothing (the window outlives it or not).
class CWindow {
public:
    HWND m_hWnd = nullptr;

    CWindow(HWND hWnd = nullptr) noexcept : m_hWnd(hWnd) {}
    CWindow &operator=(HWND hWnd) noexcept
    {
        m_hWnd = hWnd;
        return *this;
    }
    operator HWND() const noexcept { return m_hWnd; }

    void Attach(HWND hWndNew) noexcept { m_hWnd = hWndNew; }
    HWND Detach() noexcept
    {
        HWND hWnd = m_hWnd;
        m_hWnd = nullptr;
        return hWnd;
    }

    BOOL IsWindow() const noexcept { return ::IsWindow(m_hWnd); }
    BOOL DestroyWindow() noexcept
    {
        if (!::DestroyWindow(m_hWnd)) {
            return FALSE;
        }
        m_hWnd = nullptr;
        return TRUE;
    }

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const noexcept
    {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const noexcept
    {
        return ::PostMessageW(m_hWnd, message, wParam, lParam);
    }

    BOOL SetWindowText(LPCWSTR lpszString) noexcept { return ::SetWindowTextW(m_hWnd, lpszString); }
    int GetWindowText(LPWSTR lpszStringBuf, int nMaxCount) const noexcept
    {
        return ::GetWindowTextW(m_hWnd, lpszStringBuf, nMaxCount);
    }
    int GetWindowTextLength() const noexcept { return ::GetWindowTextLengthW(m_hWnd); }

    CWindow GetDlgItem(int nID) const noexcept { return CWindow(::GetDlgItem(m_hWnd, nID)); }
    BOOL SetDlgItemText(int nID, LPCWSTR lpszString) noexcept { return ::SetDlgItemTextW(m_hWnd, nID, lpszString); }
    UINT GetDlgItemText(int nID, LPWSTR lpStr, int nMaxCount) const noexcept
    {
        return ::GetDlgItemTextW(m_hWnd, nID, lpStr, nMaxCount);
    }
    LRESULT SendDlgItemMessage(int nID, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) noexcept
    {
        return ::SendDlgItemMessageW(m_hWnd, nID, message, wParam, lParam);
    }
    int GetDlgCtrlID() const noexcept { return ::GetDlgCtrlID(m_hWnd); }

    CWindow GetParent() const noexcept { return CWindow(::GetParent(m_hWnd)); }
    HWND GetWindow(UINT nCmd) const noexcept { return ::GetWindow(m_hWnd, nCmd); }
    LONG_PTR GetWindowLongPtr(int nIndex) const noexcept { return ::GetWindowLongPtrW(m_hWnd, nIndex); }
    LONG_PTR SetWindowLongPtr(int nIndex, LONG_PTR dwNewLong) noexcept
    {
        return ::SetWindowLongPtrW(m_hWnd, nIndex, dwNewLong);
    }
    ULONG_PTR GetClassLongPtr(int nIndex) const noexcept { return ::GetClassLongPtrW(m_hWnd, nIndex); }
    ULONG_PTR SetClassLongPtr(int nIndex, LONG_PTR dwNewLong) noexcept
    {
        return ::SetClassLongPtrW(m_hWnd, nIndex, dwNewLong);
    }
    DWORD GetStyle() const noexcept { return static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_STYLE)); }
    DWORD GetExStyle() const noexcept { return static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_EXSTYLE)); }

    BOOL ShowWindow(int nCmdShow) noexcept { return ::ShowWindow(m_hWnd, nCmdShow); }
    BOOL IsWindowVisible() const noexcept { return ::IsWindowVisible(m_hWnd); }
    BOOL EnableWindow(BOOL bEnable = TRUE) noexcept { return ::EnableWindow(m_hWnd, bEnable); }
    BOOL IsWindowEnabled() const noexcept { return ::IsWindowEnabled(m_hWnd); }
    HWND SetFocus() noexcept { return ::SetFocus(m_hWnd); }
    BOOL Invalidate(BOOL bErase = TRUE) noexcept { return ::InvalidateRect(m_hWnd, nullptr, bErase); }
    BOOL UpdateWindow() noexcept { return ::UpdateWindow(m_hWnd); }

    BOOL SetWindowPos(HWND hWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags) noexcept
    {
        return ::SetWindowPos(m_hWnd, hWndInsertAfter, x, y, cx, cy, nFlags);
    }
    BOOL SetWindowPos(HWND hWndInsertAfter, LPCRECT lpRect, UINT nFlags) noexcept
    {
        return ::SetWindowPos(m_hWnd, hWndInsertAfter, lpRect->left, lpRect->top, lpRect->right - lpRect->left,
                              lpRect->bottom - lpRect->top, nFlags);
    }
    BOOL MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint = TRUE) noexcept
    {
        return ::MoveWindow(m_hWnd, x, y, nWidth, nHeight, bRepaint);
    }
    BOOL GetWindowRect(LPRECT lpRect) const noexcept { return ::GetWindowRect(m_hWnd, lpRect); }
    BOOL GetClientRect(LPRECT lpRect) const noexcept { return ::GetClientRect(m_hWnd, lpRect); }
    BOOL ClientToScreen(LPPOINT lpPoint) const noexcept { return ::ClientToScreen(m_hWnd, lpPoint); }
    BOOL ScreenToClient(LPPOINT lpPoint) const noexcept { return ::ScreenToClient(m_hWnd, lpPoint); }
    BOOL GetWindowPlacement(WINDOWPLACEMENT *lpwndpl) const noexcept { return ::GetWindowPlacement(m_hWnd, lpwndpl); }
    BOOL SetWindowPlacement(const WINDOWPLACEMENT *lpwndpl) noexcept { return ::SetWindowPlacement(m_hWnd, lpwndpl); }

    HMENU GetSystemMenu(BOOL bRevert) const noexcept { return ::GetSystemMenu(m_hWnd, bRevert); }
    UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer = nullptr) noexcept
    {
        return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
    }
    BOOL KillTimer(UINT_PTR nIDEvent) noexcept { return ::KillTimer(m_hWnd, nIDEvent); }
    HICON SetIcon(HICON hIcon, BOOL bBigIcon = TRUE) noexcept
    {
        return reinterpret_cast<HICON>(::SendMessageW(m_hWnd, WM_SETICON, bBigIcon, reinterpret_cast<LPARAM>(hIcon)));
    }

    // Centres the window over `hWndCenter` (by default its parent, or its owner) when that is
    // visible, else over the work area of the window's monitor; it stays inside that work area.
    BOOL CenterWindow(HWND hWndCenter = nullptr) noexcept
    {
        DWORD style = GetStyle();
        if (hWndCenter == nullptr) {
            hWndCenter = (style & WS_CHILD) ? ::GetParent(m_hWnd) : ::GetWindow(m_hWnd, GW_OWNER);
        }
        RECT window;
        if (!::GetWindowRect(m_hWnd, &window)) {
            return FALSE;
        }
        MONITORINFO monitor{};
        monitor.cbSize = sizeof(monitor);
        if (!::GetMonitorInfoW(::MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTONEAREST), &monitor)) {
            return FALSE;
        }
        RECT area = monitor.rcWork;
        RECT around = area;
        if (hWndCenter != nullptr && ::IsWindowVisible(hWndCenter)) {
            ::GetWindowRect(hWndCenter, &around);
        }
        LONG width = window.right - window.left;
        LONG height = window.bottom - window.top;
        LONG x = (around.left + around.right) / 2 - width / 2;
        LONG y = (around.top + around.bottom) / 2 - height / 2;
        x = x + width > area.right ? area.right - width : x;
        x = x < area.left ? area.left : x;
        y = y + height > area.bottom ? area.bottom - height : y;
        y = y < area.top ? area.top : y;
        return ::SetWindowPos(m_hWnd, nullptr, x, y, -1, -1, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
};

// What a class with a message map answers: whether it handled the message, and the result.
class CMessageMap {
public:
    virtual BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT &lResult,
                                      DWORD dwMsgMapID) = 0;
};

// The root of the window implementations: the window and its message map.
template <class TBase = CWindow>
class CWindowImplRoot : public TBase, public CMessageMap {
public:
    virtual ~CWindowImplRoot() = default;
};

// Dialogs: the dialog procedure that hands every message to the class's message map. The object
// behind a dialog is found through the dialog's DWLP_USER value, which the class keeps.
template <class TBase = CWindow>
class CDialogImplBaseT : public CWindowImplRoot<TBase> {
public:
    virtual DLGPROC GetDialogProc() { return DialogProc; }
    // After the dialog's last message (WM_NCDESTROY); the object may delete itself here.
    virtual void OnFinalMessage(HWND) {}

    BOOL EndDialog(INT_PTR nRetCode) noexcept { return ::EndDialog(this->m_hWnd, nRetCode); }

protected:
    // The object whose DoModal is making a dialog on this thread, until its first message.
    static CDialogImplBaseT *&Starting() noexcept
    {
        static thread_local CDialogImplBaseT *starting = nullptr;
        return starting;
    }

    // The first message of the dialog ties it to its object and installs DialogProc.
    static INT_PTR CALLBACK StartDialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
    {
        CDialogImplBaseT *pThis = Starting();
        Starting() = nullptr;
        if (pThis == nullptr) {
            return FALSE;
        }
        pThis->m_hWnd = hWnd;
        ::SetWindowLongPtrW(hWnd, DWLP_USER, reinterpret_cast<LONG_PTR>(pThis));
        ::SetWindowLongPtrW(hWnd, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(pThis->GetDialogProc()));
        return pThis->GetDialogProc()(hWnd, uMsg, wParam, lParam);
    }

    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
    {
        auto *pThis = reinterpret_cast<CDialogImplBaseT *>(::GetWindowLongPtrW(hWnd, DWLP_USER));
        if (pThis == nullptr) {
            return FALSE;
        }
        LRESULT lRes = 0;
        BOOL bRet = pThis->ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lRes, 0);
        if (uMsg == WM_NCDESTROY) {
            // The window is gone: the object lets go of it and hears of it last.
            ::SetWindowLongPtrW(hWnd, DWLP_USER, 0);
            pThis->m_hWnd = nullptr;
            pThis->OnFinalMessage(hWnd);
            return bRet;
        }
        if (!bRet) {
            return FALSE;
        }
        switch (uMsg) {
        // These answer through the procedure's own result, the others through DWLP_MSGRESULT.
        case WM_INITDIALOG:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSTATIC: return static_cast<INT_PTR>(lRes);
        default: ::SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, lRes); return TRUE;
        }
    }
};

using CDialogImplBase = CDialogImplBaseT<CWindow>;

} // namespace ATL

// ---- The message map: the class's ProcessWindowMessage, one handler after the other; the first
// that handles the message (and leaves bHandled TRUE) ends it.
#define BEGIN_MSG_MAP(theClass)                                                                     \
public:                                                                                             \
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT &lResult, \
                              DWORD dwMsgMapID = 0)                                                 \
    {                                                                                               \
        BOOL bHandled = TRUE;                                                                       \
        (void)hWnd;                                                                                 \
        (void)uMsg;                                                                                 \
        (void)wParam;                                                                               \
        (void)lParam;                                                                               \
        (void)lResult;                                                                              \
        (void)bHandled;                                                                             \
        switch (dwMsgMapID) {                                                                       \
        case 0:

#define MESSAGE_HANDLER(msg, func)                      \
    if (uMsg == (msg)) {                                \
        bHandled = TRUE;                                \
        lResult = func(uMsg, wParam, lParam, bHandled); \
        if (bHandled)                                   \
            return TRUE;                                \
    }

#define MESSAGE_RANGE_HANDLER(msgFirst, msgLast, func)  \
    if (uMsg >= (msgFirst) && uMsg <= (msgLast)) {      \
        bHandled = TRUE;                                \
        lResult = func(uMsg, wParam, lParam, bHandled); \
        if (bHandled)                                   \
            return TRUE;                                \
    }

#define COMMAND_HANDLER(id, code, func)                                                           \
    if (uMsg == WM_COMMAND && (id) == LOWORD(wParam) && (code) == HIWORD(wParam)) {               \
        bHandled = TRUE;                                                                          \
        lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled); \
        if (bHandled)                                                                             \
            return TRUE;                                                                          \
    }

#define COMMAND_ID_HANDLER(id, func)                                                              \
    if (uMsg == WM_COMMAND && (id) == LOWORD(wParam)) {                                           \
        bHandled = TRUE;                                                                          \
        lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled); \
        if (bHandled)                                                                             \
            return TRUE;                                                                          \
    }

#define COMMAND_CODE_HANDLER(code, func)                                                          \
    if (uMsg == WM_COMMAND && (code) == HIWORD(wParam)) {                                         \
        bHandled = TRUE;                                                                          \
        lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled); \
        if (bHandled)                                                                             \
            return TRUE;                                                                          \
    }

#define COMMAND_RANGE_HANDLER(idFirst, idLast, func)                                              \
    if (uMsg == WM_COMMAND && LOWORD(wParam) >= (idFirst) && LOWORD(wParam) <= (idLast)) {        \
        bHandled = TRUE;                                                                          \
        lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled); \
        if (bHandled)                                                                             \
            return TRUE;                                                                          \
    }

#define CHAIN_MSG_MAP(theChainClass)                                                  \
    {                                                                                 \
        if (theChainClass::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult)) \
            return TRUE;                                                              \
    }

#define END_MSG_MAP() \
    break;            \
    default: break;   \
        }             \
        return FALSE; \
        }

namespace ATL {

// A modal dialog from template `t_wDlgTemplateID` of the module's resources; with `t_bCenter`
// it is centred as it opens (CWindow::CenterWindow). OK, Cancel, Abort, Retry, Ignore, Yes and
// No end it with their id.
template <WORD t_wDlgTemplateID, BOOL t_bCenter = TRUE>
class CSimpleDialog : public CDialogImplBase {
public:
    // The dialog's result: the id of the button that ended it; -1 when it could not be made.
    INT_PTR DoModal(HWND hWndParent = ::GetActiveWindow())
    {
        Starting() = this;
        INT_PTR result = ::DialogBoxParamW(_AtlBaseModule.GetResourceInstance(), MAKEINTRESOURCEW(t_wDlgTemplateID),
                                           hWndParent, StartDialogProc, 0);
        Starting() = nullptr;
        m_hWnd = nullptr;
        return result;
    }

    BEGIN_MSG_MAP(CSimpleDialog)
    MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
    COMMAND_RANGE_HANDLER(IDOK, IDNO, OnCloseCmd)
    END_MSG_MAP()

    LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL &)
    {
        if (t_bCenter) {
            CenterWindow(GetParent());
        }
        return TRUE;
    }

    LRESULT OnCloseCmd(WORD, WORD wID, HWND, BOOL &)
    {
        ::EndDialog(m_hWnd, wID);
        return 0;
    }
};

} // namespace ATL
