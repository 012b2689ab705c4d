// Another process of the session for the registry tests, writing through the Win32 functions:
//   win32registry_writer <machine root> set-dword PATH NAME VALUE | create PATH | delete-tree PATH
// PATH is below HKEY_CURRENT_USER. Exits 0 when the call succeeded, else prints its error code.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::u16string Wide(const char *text)
{
    std::string narrow(text);
    return std::u16string(narrow.begin(), narrow.end());
}

LSTATUS Run(int argc, char **argv)
{
    std::string command = argv[2];
    std::u16string path = Wide(argv[3]);
    if (command == "set-dword" && argc == 6) {
        DWORD value = static_cast<DWORD>(std::strtoul(argv[5], nullptr, 0));
        return RegSetKeyValueW(HKEY_CURRENT_USER, path.c_str(), Wide(argv[4]).c_str(), REG_DWORD, &value,
                               sizeof(value));
    }
    if (command == "create" && argc == 4) {
        HKEY key;
        LSTATUS status =
            RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr);
        if (status == ERROR_SUCCESS) {
            RegCloseKey(key);
        }
        return status;
    }
    if (command == "delete-tree" && argc == 4) {
        return RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
    }
    return ERROR_BAD_COMMAND;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: win32registry_writer <machine root> set-dword|create|delete-tree PATH [NAME VALUE]\n");
        return 2;
    }
    ::setenv("VEXLO_MACHINE_ROOT", argv[1], 1);
    LSTATUS status = Run(argc, argv);
    if (status != ERROR_SUCCESS) {
        std::printf("error %d\n", static_cast<int>(status));
        return 1;
    }
    return 0;
}
