#include "TemplateWriter.h"

namespace user32::dialogs {

TemplateWriter::TemplateWriter(DWORD style, DWORD exStyle, SIZE size, std::u16string_view title, WORD points,
                               std::u16string_view face)
{
    Word(1);
    Word(0xFFFF);
    Dword(0); // help id
    Dword(exStyle);
    Dword(style | DS_SETFONT);
    countAt_ = bytes_.size();
    Word(0);
    Word(0);
    Word(0);
    Word(static_cast<WORD>(size.cx));
    Word(static_cast<WORD>(size.cy));
    Word(0); // no menu
    Word(0); // the dialog class
    Text(title);
    Word(points);
    Word(400);
    Word(0x0100); // not italic; the default character set
    Text(face);
}

void TemplateWriter::Add(WORD classOrdinal, DWORD style, RECT rect, DWORD id, std::u16string_view text)
{
    Align();
    Dword(0); // help id
    Dword(0); // extended style
    Dword(style);
    Word(static_cast<WORD>(rect.left));
    Word(static_cast<WORD>(rect.top));
    Word(static_cast<WORD>(rect.right - rect.left));
    Word(static_cast<WORD>(rect.bottom - rect.top));
    Dword(id);
    Word(0xFFFF);
    Word(classOrdinal);
    Text(text);
    Word(0); // no creation data
    ++count_;
    bytes_[countAt_] = static_cast<std::byte>(count_ & 0xFF);
    bytes_[countAt_ + 1] = static_cast<std::byte>(count_ >> 8);
}

void TemplateWriter::Word(WORD value)
{
    bytes_.push_back(static_cast<std::byte>(value & 0xFF));
    bytes_.push_back(static_cast<std::byte>(value >> 8));
}

void TemplateWriter::Dword(DWORD value)
{
    Word(static_cast<WORD>(value & 0xFFFF));
    Word(static_cast<WORD>(value >> 16));
}

void TemplateWriter::Text(std::u16string_view text)
{
    for (char16_t unit : text) {
        Word(unit);
    }
    Word(0);
}

void TemplateWriter::Align()
{
    while (bytes_.size() % 4 != 0) {
        bytes_.push_back(std::byte{0});
    }
}

} // namespace user32::dialogs
