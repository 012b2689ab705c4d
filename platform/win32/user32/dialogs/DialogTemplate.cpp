#include <win32/DialogTemplate.h>

namespace win32 {
namespace {

constexpr DWORD kSetFont = 0x40; // DS_SETFONT
constexpr WORD kExtendedSignature = 0xFFFF;

// Reads little-endian fields in order; once a read runs past the end every later one fails too,
// so a parse checks once, at the end of a record.
class Reader {
public:
    explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}

    bool Ok() const { return ok_; }
    size_t Offset() const { return offset_; }

    WORD Word() { return static_cast<WORD>(Unsigned(2)); }
    DWORD Dword() { return static_cast<DWORD>(Unsigned(4)); }
    short Short() { return static_cast<short>(Word()); }
    BYTE Byte() { return static_cast<BYTE>(Unsigned(1)); }

    std::u16string String()
    {
        std::u16string text;
        for (;;) {
            WORD unit = Word();
            if (!ok_ || unit == 0) {
                return text;
            }
            text.push_back(static_cast<char16_t>(unit));
        }
    }

    NameOrOrdinal Field()
    {
        NameOrOrdinal field;
        WORD first = Word();
        if (!ok_ || first == 0) {
            return field;
        }
        if (first == 0xFFFF) {
            field.ordinal = Word();
            return field;
        }
        field.name.push_back(static_cast<char16_t>(first));
        field.name += String();
        return field;
    }

    std::vector<std::byte> Bytes(size_t count)
    {
        if (!ok_ || count > bytes_.size() - offset_) {
            ok_ = false;
            return {};
        }
        std::vector<std::byte> data(bytes_.begin() + static_cast<ptrdiff_t>(offset_),
                                    bytes_.begin() + static_cast<ptrdiff_t>(offset_ + count));
        offset_ += count;
        return data;
    }

    // Items start on a double-word boundary from the template's start.
    void AlignToDword()
    {
        size_t aligned = (offset_ + 3) & ~size_t{3};
        // Padding after the last item may be missing; a read after it fails anyway.
        offset_ = aligned <= bytes_.size() ? aligned : bytes_.size() + 1;
        if (offset_ > bytes_.size()) {
            ok_ = false;
        }
    }

private:
    uint64_t Unsigned(size_t size)
    {
        if (!ok_ || size > bytes_.size() - offset_) {
            ok_ = false;
            return 0;
        }
        uint64_t value = 0;
        for (size_t i = 0; i < size; ++i) {
            value |= static_cast<uint64_t>(std::to_integer<uint8_t>(bytes_[offset_ + i])) << (8 * i);
        }
        offset_ += size;
        return value;
    }

    std::span<const std::byte> bytes_;
    size_t offset_ = 0;
    bool ok_ = true;
};

DialogItemTemplate ReadItem(Reader &reader, bool extended)
{
    DialogItemTemplate item;
    if (extended) {
        item.helpId = reader.Dword();
        item.exStyle = reader.Dword();
        item.style = reader.Dword();
    } else {
        item.style = reader.Dword();
        item.exStyle = reader.Dword();
    }
    item.x = reader.Short();
    item.y = reader.Short();
    item.cx = reader.Short();
    item.cy = reader.Short();
    if (extended) {
        item.id = reader.Dword();
    } else {
        item.id = static_cast<DWORD>(static_cast<int32_t>(reader.Short()));
    }
    item.windowClass = reader.Field();
    item.title = reader.Field();
    WORD creationSize = reader.Word();
    item.creationData = reader.Bytes(creationSize);
    return item;
}

} // namespace

std::optional<DialogTemplate> ParseDialogTemplate(std::span<const std::byte> bytes)
{
    Reader reader(bytes);
    DialogTemplate dialog;
    // The extended layout starts with its version (1) and a signature no style word has there.
    WORD first = reader.Word();
    WORD second = reader.Word();
    if (!reader.Ok()) {
        return std::nullopt;
    }
    dialog.extended = first == 1 && second == kExtendedSignature;
    if (dialog.extended) {
        dialog.helpId = reader.Dword();
        dialog.exStyle = reader.Dword();
        dialog.style = reader.Dword();
    } else {
        dialog.style = static_cast<DWORD>(first) | (static_cast<DWORD>(second) << 16);
        dialog.exStyle = reader.Dword();
    }
    WORD itemCount = reader.Word();
    dialog.x = reader.Short();
    dialog.y = reader.Short();
    dialog.cx = reader.Short();
    dialog.cy = reader.Short();
    dialog.menu = reader.Field();
    dialog.windowClass = reader.Field();
    dialog.title = reader.String();
    if (dialog.style & kSetFont) {
        DialogFont font;
        font.pointSize = reader.Word();
        if (dialog.extended) {
            font.weight = reader.Word();
            font.italic = reader.Byte() != 0;
            font.charset = reader.Byte();
        }
        font.typeface = reader.String();
        dialog.font = std::move(font);
    }
    if (!reader.Ok()) {
        return std::nullopt;
    }
    dialog.items.reserve(itemCount);
    for (WORD i = 0; i < itemCount; ++i) {
        reader.AlignToDword();
        dialog.items.push_back(ReadItem(reader, dialog.extended));
        if (!reader.Ok()) {
            return std::nullopt;
        }
    }
    return dialog;
}

} // namespace win32
