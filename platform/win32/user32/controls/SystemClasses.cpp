#include "SystemClasses.h"

#include <mutex>

namespace user32::controls {

void RegisterSystemClasses()
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        struct {
            const char16_t *name;
            WNDPROC procedure;
            int extra;
            UINT style;
        } const classes[] = {
            {u"#32770", DefDlgProcW, DLGWINDOWEXTRA, CS_SAVEBITS},
            {u"Button", ButtonProcedure, 0, CS_DBLCLKS | CS_PARENTDC},
            {u"Static", StaticProcedure, 0, CS_PARENTDC},
            {u"Edit", EditProcedure, 0, CS_DBLCLKS | CS_PARENTDC},
            {u"ComboBox", ComboBoxProcedure, 0, CS_DBLCLKS | CS_PARENTDC},
            {u"ComboLBox", ComboListProcedure, 0, CS_DBLCLKS | CS_SAVEBITS},
            {u"#32768", MenuProcedure, 0, CS_SAVEBITS},
        };
        for (const auto &each : classes) {
            WNDCLASSW description{};
            description.style = each.style | CS_GLOBALCLASS;
            description.lpfnWndProc = each.procedure;
            description.cbWndExtra = each.extra;
            description.lpszClassName = each.name;
            RegisterClassW(&description);
        }
    });
}

void NotifyParent(HWND control, WORD code)
{
    HWND parent = GetParent(control);
    if (parent != nullptr) {
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), code), reinterpret_cast<LPARAM>(control));
    }
}

} // namespace user32::controls
