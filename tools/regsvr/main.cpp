// vexlo-regsvr: registers and unregisters in-process servers, with the options people know
// from the system's registration tool:
//
//   vexlo-regsvr [-u] [-s] [-i[:CMDLINE]] [-n] FILE
//
//   -u            unregister (DllUnregisterServer; with -i, DllInstall(FALSE, ...))
//   -s            silent: no message on success (failures still go to stderr)
//   -i[:CMDLINE]  call DllInstall with CMDLINE (empty without one), after DllRegisterServer,
//                 or before DllUnregisterServer with -u
//   -n            with -i: do not call DllRegisterServer / DllUnregisterServer
//
// Options may start with '-' or, where that cannot be a path, '/'. The module is loaded with LoadLibraryW and its entry
// points are called in this process, with COM initialised.
//
// Exit codes, as the system's tool gives them: 0 done, 1 bad options, 2 COM could not be
// initialised, 3 the file cannot be loaded, 4 it is not a server (no such entry point), 5 the
// server's call failed.
#include <objbase.h>
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

enum ExitCode { kDone = 0, kBadOptions = 1, kNoCom = 2, kCannotLoad = 3, kNotAServer = 4, kCallFailed = 5 };

using ServerCall = HRESULT(STDAPICALLTYPE *)();
using InstallCall = HRESULT(STDAPICALLTYPE *)(BOOL install, LPCWSTR commandLine);

struct Request {
    bool unregister = false;
    bool silent = false;
    bool install = false;
    bool skipRegistration = false;
    std::u16string installCommandLine;
    std::string file;
};

// The arguments are this machine's text (UTF-8); the system's calls take UTF-16.
std::u16string Wide(const std::string &text)
{
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string wide(static_cast<size_t>(length), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

int Usage(const char *problem)
{
    std::fprintf(stderr, "vexlo-regsvr: %s\nusage: vexlo-regsvr [-u] [-s] [-i[:CMDLINE]] [-n] FILE\n", problem);
    return kBadOptions;
}

bool Parse(int argc, char **argv, Request &request, std::string &problem)
{
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // '/' starts an option only where it cannot start a path of this machine: "/u", "/i:x".
        bool slashOption = argument.size() >= 2 && argument[0] == '/' &&
                           (argument.size() == 2 ? std::strchr("usniUSNI", argument[1]) != nullptr
                                                 : (argument[1] == 'i' || argument[1] == 'I') && argument[2] == ':');
        if (argument.size() >= 2 && (argument[0] == '-' || slashOption)) {
            std::string option = argument.substr(1);
            char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(option[0])));
            if (option.size() == 1 && letter == 'u') {
                request.unregister = true;
            } else if (option.size() == 1 && letter == 's') {
                request.silent = true;
            } else if (option.size() == 1 && letter == 'n') {
                request.skipRegistration = true;
            } else if (letter == 'i' && (option.size() == 1 || option[1] == ':')) {
                request.install = true;
                request.installCommandLine = option.size() > 2 ? Wide(option.substr(2)) : u"";
            } else {
                problem = "unknown option " + argument;
                return false;
            }
        } else if (request.file.empty()) {
            request.file = argument;
        } else {
            problem = "one file at a time (" + request.file + " and " + argument + ")";
            return false;
        }
    }
    if (request.file.empty()) {
        problem = "no file named";
        return false;
    }
    if (request.skipRegistration && !request.install) {
        problem = "-n needs -i";
        return false;
    }
    return true;
}

std::string Hex(HRESULT result)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

// Calls one entry point; its message, on failure always and on success unless silent.
int Call(HMODULE module, const Request &request, const char *name, bool install)
{
    FARPROC entry = GetProcAddress(module, name);
    if (entry == nullptr) {
        std::fprintf(stderr,
                     "vexlo-regsvr: %s was loaded, but it has no entry point %s: it is not a server that "
                     "registers itself\n",
                     request.file.c_str(), name);
        return kNotAServer;
    }
    HRESULT result = install ? reinterpret_cast<InstallCall>(reinterpret_cast<void *>(entry))(
                                   request.unregister ? FALSE : TRUE, request.installCommandLine.c_str())
                             : reinterpret_cast<ServerCall>(reinterpret_cast<void *>(entry))();
    if (FAILED(result)) {
        std::fprintf(stderr, "vexlo-regsvr: %s in %s failed with %s\n", name, request.file.c_str(),
                     Hex(result).c_str());
        return kCallFailed;
    }
    if (!request.silent) {
        std::printf("%s in %s succeeded.\n", name, request.file.c_str());
    }
    return kDone;
}

} // namespace

int main(int argc, char **argv)
{
    Request request;
    std::string problem;
    if (!Parse(argc, argv, request, problem)) {
        return Usage(problem.c_str());
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::fprintf(stderr, "vexlo-regsvr: COM could not be initialised\n");
        return kNoCom;
    }
    HMODULE module = LoadLibraryExW(Wide(request.file).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        DWORD error = GetLastError();
        const char *why = error == ERROR_MOD_NOT_FOUND    ? "the file, or a library it needs, was not found"
                          : error == ERROR_BAD_EXE_FORMAT ? "it is not a module of this machine"
                          : error == ERROR_PROC_NOT_FOUND ? "a function it needs is missing from its libraries"
                                                          : "the loader refused it";
        std::fprintf(stderr, "vexlo-regsvr: %s cannot be loaded: %s (error %lu)\n", request.file.c_str(), why,
                     static_cast<unsigned long>(error));
        CoUninitialize();
        return kCannotLoad;
    }
    int code = kDone;
    const char *registration = request.unregister ? "DllUnregisterServer" : "DllRegisterServer";
    if (request.unregister) {
        // Undone in the reverse order of registration: the install step first.
        if (request.install) {
            code = Call(module, request, "DllInstall", true);
        }
        if (code == kDone && !request.skipRegistration) {
            code = Call(module, request, registration, false);
        }
    } else {
        if (!request.skipRegistration) {
            code = Call(module, request, registration, false);
        }
        if (code == kDone && request.install) {
            code = Call(module, request, "DllInstall", true);
        }
    }
    FreeLibrary(module);
    CoUninitialize();
    return code;
}
