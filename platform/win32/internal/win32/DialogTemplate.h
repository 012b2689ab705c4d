// Dialog templates as the resource compiler writes them: the extended layout (DLGTEMPLATEEX with
// DLGITEMTEMPLATEEX items, what DIALOGEX makes) and the original one (DLGTEMPLATE, DLGITEMTEMPLATE,
// what DIALOG makes), read into one form. The dialog manager builds its windows from this.
#pragma once

#include <windef.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace win32 {

// A class, menu or title field: absent, an ordinal (0xFFFF then a word) or a string.
struct NameOrOrdinal {
    std::optional<WORD> ordinal;
    std::u16string name;

    bool Empty() const { return !ordinal && name.empty(); }
};

// The predefined control classes a template names by ordinal.
inline constexpr WORD kButtonClassOrdinal = 0x0080;
inline constexpr WORD kEditClassOrdinal = 0x0081;
inline constexpr WORD kStaticClassOrdinal = 0x0082;
inline constexpr WORD kListBoxClassOrdinal = 0x0083;
inline constexpr WORD kScrollBarClassOrdinal = 0x0084;
inline constexpr WORD kComboBoxClassOrdinal = 0x0085;

// The template's font: present when its style has DS_SETFONT (0x40).
struct DialogFont {
    WORD pointSize = 0;
    WORD weight = 0; // 0 in the original layout, which has no weight
    bool italic = false;
    BYTE charset = 0;
    std::u16string typeface;
};

struct DialogItemTemplate {
    DWORD helpId = 0;
    DWORD exStyle = 0;
    DWORD style = 0;
    short x = 0, y = 0, cx = 0, cy = 0; // dialog units, in the dialog's client area
    DWORD id = 0;                       // a word in the original layout, sign-extended (-1 stays -1)
    NameOrOrdinal windowClass;
    NameOrOrdinal title;                 // a string, or the ordinal of a resource (an icon)
    std::vector<std::byte> creationData; // what follows the item, handed to the control
};

struct DialogTemplate {
    bool extended = false;
    DWORD helpId = 0;
    DWORD exStyle = 0;
    DWORD style = 0;
    short x = 0, y = 0, cx = 0, cy = 0; // dialog units; cx, cy is the client area
    NameOrOrdinal menu;
    NameOrOrdinal windowClass;
    std::u16string title;
    std::optional<DialogFont> font;
    std::vector<DialogItemTemplate> items;
};

// The template in `bytes`; null when it is cut short or its fields do not make sense (a string
// without its terminator, an item outside the data).
std::optional<DialogTemplate> ParseDialogTemplate(std::span<const std::byte> bytes);

} // namespace win32
