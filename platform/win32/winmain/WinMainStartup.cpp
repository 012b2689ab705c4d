// The start-up of a Windows GUI program, as the system's C runtime gives it: the process's
// entry calls the program's wWinMain with the program's module handle, the command line after
// the program's name (as Windows hands it over, quoted so that the C runtime's splitting gives
// the arguments back) and the default show state, and ends the process with its result.
#include <win32/Text.h>

#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);

namespace {

constexpr int kShowDefault = 10; // SW_SHOWDEFAULT

// One argument as a command line carries it: bare when it needs no quotes; else quoted, with
// the backslashes before a quote (and before the closing one) doubled.
std::u16string Quoted(const std::u16string &argument)
{
    if (!argument.empty() && argument.find_first_of(u" \t\"") == std::u16string::npos) {
        return argument;
    }
    std::u16string quoted = u"\"";
    size_t backslashes = 0;
    for (char16_t unit : argument) {
        if (unit == u'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(unit == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
        backslashes = 0;
        quoted.push_back(unit);
    }
    quoted.append(2 * backslashes, u'\\');
    quoted.push_back(u'"');
    return quoted;
}

} // namespace

int main(int argc, char **argv)
{
    std::u16string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            commandLine.push_back(u' ');
        }
        commandLine += Quoted(win32::Utf16(argv[i]));
    }
    return wWinMain(GetModuleHandleW(nullptr), nullptr, commandLine.data(), kShowDefault);
}
