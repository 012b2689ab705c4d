#include "ScriptParser.h"

#include <win32/Text.h>

#include <winreg.h>

#include <cstdint>
#include <optional>
#include <string>

namespace atl::registrar {

namespace {

// The longest names the registry takes: a key's (per element of a path) and a value's.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

struct Token {
    std::u16string text;
    bool quoted;
    int line;
};

// What stops the parse: carried to the top, where it becomes the ParseError.
struct Failure {
    int line;
    std::u16string message;
};

bool IsSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v';
}

std::u16string Quoted(std::u16string_view text)
{
    return u"'" + std::u16string(text) + u"'";
}

// Words are separated by white space; a word that starts with a quote runs to the quote that
// closes it, with '' inside standing for one quote.
std::vector<Token> Split(std::u16string_view text)
{
    std::vector<Token> tokens;
    int line = 1;
    size_t at = 0;
    while (at < text.size()) {
        if (IsSpace(text[at])) {
            line += text[at] == u'\n' ? 1 : 0;
            ++at;
            continue;
        }
        Token token{{}, text[at] == u'\'', line};
        if (token.quoted) {
            for (++at;; ++at) {
                if (at >= text.size()) {
                    throw Failure{token.line, u"a quoted name is not closed: " + Quoted(token.text)};
                }
                if (text[at] == u'\'') {
                    if (at + 1 < text.size() && text[at + 1] == u'\'') {
                        token.text += u'\'';
                        ++at;
                        continue;
                    }
                    ++at;
                    break;
                }
                line += text[at] == u'\n' ? 1 : 0;
                token.text += text[at];
            }
        } else {
            while (at < text.size() && !IsSpace(text[at])) {
                token.text += text[at++];
            }
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

std::optional<DWORD> Number(std::u16string_view text)
{
    unsigned base = 10;
    if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char16_t c : text) {
        unsigned digit;
        if (c >= u'0' && c <= u'9') {
            digit = static_cast<unsigned>(c - u'0');
        } else if (base == 16 && c >= u'a' && c <= u'f') {
            digit = static_cast<unsigned>(c - u'a' + 10);
        } else if (base == 16 && c >= u'A' && c <= u'F') {
            digit = static_cast<unsigned>(c - u'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
        if (value > UINT32_MAX) {
            return std::nullopt;
        }
    }
    return static_cast<DWORD>(value);
}

class Parser {
public:
    Parser(std::vector<Token> tokens, const Replacements &replacements)
        : tokens_(std::move(tokens)), replacements_(replacements)
    {
    }

    Script ParseAll()
    {
        Script script;
        while (next_ < tokens_.size()) {
            const Token &name = Next(u"a root key");
            Root root{RootNameOf(name), Key{KeyRule::NoRemove, {}, {}, {}, {}}};
            const Token &open = Next(u"'{' after " + Quoted(name.text));
            if (!IsPunctuation(open, u'{')) {
                throw Failure{open.line, u"expected '{' after " + Quoted(name.text) + u", found " + Quoted(open.text)};
            }
            ParseEntries(root.contents, open.line);
            script.roots.push_back(std::move(root));
        }
        return script;
    }

private:
    static bool IsPunctuation(const Token &token, char16_t mark)
    {
        return !token.quoted && token.text.size() == 1 && token.text[0] == mark;
    }

    static bool IsAnyPunctuation(const Token &token)
    {
        return IsPunctuation(token, u'{') || IsPunctuation(token, u'}') || IsPunctuation(token, u'=');
    }

    static bool IsWord(const Token &token, std::u16string_view word)
    {
        return !token.quoted && win32::SameNameIgnoringCase(token.text, word);
    }

    static bool IsKeyword(const Token &token)
    {
        return IsWord(token, u"NoRemove") || IsWord(token, u"ForceRemove") || IsWord(token, u"Delete") ||
               IsWord(token, u"val");
    }

    const Token *Peek() const { return next_ < tokens_.size() ? &tokens_[next_] : nullptr; }

    // The next word, which the script must have: `expected` says what it should be.
    const Token &Next(const std::u16string &expected)
    {
        if (next_ >= tokens_.size()) {
            throw Failure{tokens_.empty() ? 1 : tokens_.back().line,
                          u"the script ends where " + expected + u" should follow"};
        }
        return tokens_[next_++];
    }

    static RootName RootNameOf(const Token &token)
    {
        if (IsWord(token, u"HKCR") || IsWord(token, u"HKEY_CLASSES_ROOT")) {
            return RootName::ClassesRoot;
        }
        if (IsWord(token, u"HKCU") || IsWord(token, u"HKEY_CURRENT_USER")) {
            return RootName::CurrentUser;
        }
        if (IsWord(token, u"HKLM") || IsWord(token, u"HKEY_LOCAL_MACHINE")) {
            return RootName::LocalMachine;
        }
        for (std::u16string_view other : {u"HKU", u"HKEY_USERS", u"HKCC", u"HKEY_CURRENT_CONFIG", u"HKPD",
                                          u"HKEY_PERFORMANCE_DATA", u"HKDD", u"HKEY_DYN_DATA"}) {
            if (IsWord(token, other)) {
                throw Failure{token.line, Quoted(token.text) +
                                              u" is a root key this system does not have (HKCR, HKCU and HKLM are)"};
            }
        }
        throw Failure{token.line, u"expected a root key (HKCR, HKCU or HKLM), found " + Quoted(token.text)};
    }

    // The entries of a block up to its closing brace; `openLine` is where the block opened.
    void ParseEntries(Key &into, int openLine)
    {
        const std::u16string closing = u"'}' to close the '{' of line " + win32::Utf16(std::to_string(openLine));
        for (;;) {
            const Token &token = Next(closing);
            if (IsPunctuation(token, u'}')) {
                return;
            }
            if (IsWord(token, u"val")) {
                into.values.push_back(ParseNamedValue());
            } else if (IsWord(token, u"Delete")) {
                Key removed{KeyRule::Delete, KeyName(Next(u"a key name after 'Delete'")), {}, {}, {}};
                const Token *after = Peek();
                if (after != nullptr && (IsPunctuation(*after, u'=') || IsPunctuation(*after, u'{'))) {
                    throw Failure{after->line,
                                  u"'Delete " + removed.name + u"' removes the key: it takes no value and no subkeys"};
                }
                into.subkeys.push_back(std::move(removed));
            } else {
                into.subkeys.push_back(ParseKey(token));
            }
        }
    }

    NamedValue ParseNamedValue()
    {
        const Token &name = Next(u"a value name after 'val'");
        if (IsAnyPunctuation(name)) {
            throw Failure{name.line, u"expected a value name after 'val', found " + Quoted(name.text)};
        }
        NamedValue value{Expand(name), {}};
        if (value.name.size() > kMaxValueName) {
            throw Failure{name.line, u"the value name " + Quoted(name.text) + u" is longer than 16383 characters"};
        }
        const Token &equals = Next(u"'=' after 'val " + name.text + u"'");
        if (!IsPunctuation(equals, u'=')) {
            throw Failure{equals.line, u"expected '=' after 'val " + name.text + u"', found " + Quoted(equals.text)};
        }
        value.value = ParseValue();
        return value;
    }

    Key ParseKey(const Token &first)
    {
        Key key;
        const Token *name = &first;
        if (IsWord(first, u"NoRemove") || IsWord(first, u"ForceRemove")) {
            key.rule = IsWord(first, u"NoRemove") ? KeyRule::NoRemove : KeyRule::ForceRemove;
            name = &Next(u"a key name after " + Quoted(first.text));
        }
        key.name = KeyName(*name);
        const Token *after = Peek();
        if (after != nullptr && IsPunctuation(*after, u'=')) {
            ++next_;
            key.defaultValue = ParseValue();
            after = Peek();
        }
        if (after != nullptr && IsPunctuation(*after, u'{')) {
            ++next_;
            ParseEntries(key, after->line);
        }
        return key;
    }

    // A value after its '=': s 'text' or d 'number'.
    Value ParseValue()
    {
        const Token &type = Next(u"a value type (s or d) after '='");
        const bool text = IsWord(type, u"s");
        if (!text && !IsWord(type, u"d")) {
            if (IsWord(type, u"m") || IsWord(type, u"b")) {
                throw Failure{type.line, u"value type " + Quoted(type.text) + u" is not supported here (s and d are)"};
            }
            throw Failure{type.line, u"expected a value type after '=' (s for text, d for a DWORD number), found " +
                                         Quoted(type.text)};
        }
        const Token &data = Next(u"the value after '" + type.text + u"'");
        if (IsAnyPunctuation(data)) {
            throw Failure{data.line, u"expected the value after '" + type.text + u"', found " + Quoted(data.text)};
        }
        Value value;
        if (text) {
            value.type = REG_SZ;
            value.text = Expand(data);
            return value;
        }
        std::optional<DWORD> number = Number(Expand(data));
        if (!number) {
            throw Failure{data.line, Quoted(data.text) + u" is not a DWORD number (decimal, or hexadecimal after 0x)"};
        }
        value.type = REG_DWORD;
        value.number = *number;
        return value;
    }

    std::u16string KeyName(const Token &token)
    {
        if (IsAnyPunctuation(token)) {
            throw Failure{token.line, u"expected a key name, found " + Quoted(token.text)};
        }
        if (IsKeyword(token)) {
            throw Failure{token.line, Quoted(token.text) + u" is a keyword here; quote it to use it as a key name"};
        }
        std::u16string name = Expand(token);
        // A path of several keys is allowed; each of its names must be one the registry takes.
        size_t start = 0;
        for (;;) {
            size_t end = name.find(u'\\', start);
            size_t length = (end == std::u16string::npos ? name.size() : end) - start;
            if (length == 0) {
                throw Failure{token.line, u"the key name " + Quoted(name) + u" is empty or has an empty part"};
            }
            if (length > kMaxKeyName) {
                throw Failure{token.line, u"the key name " + Quoted(token.text) + u" is longer than 255 characters"};
            }
            if (end == std::u16string::npos) {
                return name;
            }
            start = end + 1;
        }
    }

    // The word's text with each %NAME% replaced.
    std::u16string Expand(const Token &token)
    {
        std::u16string expanded;
        const std::u16string &text = token.text;
        for (size_t at = 0; at < text.size(); ++at) {
            if (text[at] != u'%') {
                expanded += text[at];
                continue;
            }
            size_t end = text.find(u'%', at + 1);
            if (end == std::u16string::npos) {
                throw Failure{token.line, u"the '%' in " + Quoted(text) + u" is not closed by another '%'"};
            }
            std::u16string_view name = std::u16string_view(text).substr(at + 1, end - at - 1);
            if (name.empty()) {
                expanded += u'%';
            } else {
                expanded += Replacement(token, name);
            }
            at = end;
        }
        return expanded;
    }

    const std::u16string &Replacement(const Token &token, std::u16string_view name) const
    {
        for (const auto &[known, text] : replacements_) {
            if (win32::SameNameIgnoringCase(known, name)) {
                return text;
            }
        }
        throw Failure{token.line,
                      u"'%" + std::u16string(name) + u"%' has no replacement (the module adds it with AddReplacement)"};
    }

    std::vector<Token> tokens_;
    const Replacements &replacements_;
    size_t next_ = 0;
};

} // namespace

std::variant<Script, ParseError> ParseScript(std::u16string_view text, const Replacements &replacements)
{
    try {
        return Parser(Split(text), replacements).ParseAll();
    } catch (const Failure &failure) {
        return ParseError{failure.line, failure.message};
    }
}

} // namespace atl::registrar
