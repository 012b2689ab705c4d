#include "Text.h"

namespace user32::controls {

std::u16string WithoutMnemonic(std::u16string_view text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            if (i + 1 < text.size() && text[i + 1] == u'&') {
                out.push_back(u'&');
                ++i;
            }
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

std::vector<std::u16string> WrapLines(const x11::Font &font, std::u16string_view text, int width)
{
    std::vector<std::u16string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(u'\n', start);
        std::u16string_view paragraph =
            text.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
        if (!paragraph.empty() && paragraph.back() == u'\r') {
            paragraph.remove_suffix(1);
        }
        std::u16string line;
        size_t at = 0;
        while (at < paragraph.size()) {
            size_t space = paragraph.find(u' ', at);
            std::u16string_view word =
                paragraph.substr(at, space == std::u16string_view::npos ? std::u16string_view::npos : space - at);
            std::u16string candidate = line.empty() ? std::u16string(word) : line + u" " + std::u16string(word);
            if (!line.empty() && font.TextWidth(candidate) > width) {
                lines.push_back(line);
                line = std::u16string(word);
            } else {
                line = candidate;
            }
            if (space == std::u16string_view::npos) {
                break;
            }
            at = space + 1;
        }
        lines.push_back(line);
        if (end == std::u16string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

std::u16string TextOf(HWND window)
{
    int length = GetWindowTextLengthW(window);
    std::u16string text(static_cast<size_t>(length) + 1, u'\0');
    int got = GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<size_t>(std::max(0, got)));
    return text;
}

} // namespace user32::controls
