// Writes a dialog template in the extended layout (DLGTEMPLATEEX), as the resource compiler
// would, for dialogs the system makes itself (the message box).
#pragma once

#include <winuser.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace user32::dialogs {

class TemplateWriter {
public:
    // The dialog's header; `font` is set with DS_SETFONT.
    TemplateWriter(DWORD style, DWORD exStyle, SIZE size, std::u16string_view title, WORD points,
                   std::u16string_view face);
    void Add(WORD classOrdinal, DWORD style, RECT rect, DWORD id, std::u16string_view text);
    // The finished template; a DLGTEMPLATE pointer for DialogBoxIndirectParamW.
    LPCDLGTEMPLATEW Template() const { return reinterpret_cast<LPCDLGTEMPLATEW>(bytes_.data()); }

private:
    void Word(WORD value);
    void Dword(DWORD value);
    void Text(std::u16string_view text);
    void Align();

    std::vector<std::byte> bytes_;
    size_t countAt_ = 0;
    WORD count_ = 0;
};

} // namespace user32::dialogs
