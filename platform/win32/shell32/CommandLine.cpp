#include <win32/CommandLine.h>

namespace win32 {

std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine)
{
    std::vector<std::u16string> arguments;
    size_t at = 0;
    const auto isBlank = [](char16_t unit) { return unit == u' ' || unit == u'\t'; };
    while (true) {
        while (at < commandLine.size() && isBlank(commandLine[at])) {
            ++at;
        }
        if (at == commandLine.size()) {
            return arguments;
        }
        std::u16string argument;
        bool quoted = false;
        while (at < commandLine.size() && (quoted || !isBlank(commandLine[at]))) {
            const char16_t unit = commandLine[at];
            if (unit == u'\\') {
                size_t backslashes = 0;
                while (at < commandLine.size() && commandLine[at] == u'\\') {
                    ++backslashes;
                    ++at;
                }
                if (at < commandLine.size() && commandLine[at] == u'"') {
                    argument.append(backslashes / 2, u'\\');
                    if (backslashes % 2 == 1) {
                        argument.push_back(u'"');
                        ++at;
                    }
                } else {
                    argument.append(backslashes, u'\\');
                }
            } else if (unit == u'"') {
                if (quoted && at + 1 < commandLine.size() && commandLine[at + 1] == u'"') {
                    argument.push_back(u'"');
                    at += 2;
                } else {
                    quoted = !quoted;
                    ++at;
                }
            } else {
                argument.push_back(unit);
                ++at;
            }
        }
        arguments.push_back(std::move(argument));
    }
}

} // namespace win32
