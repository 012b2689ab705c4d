// The shell's program start: "open" on a program starts it as a process of its own, as the
// shell does. The program is nobody's child to reap (a middle process starts it and ends at
// once), runs in a session of its own with normal scheduling, default signal handling and only
// the standard descriptors, and gets its parameters as separate arguments: no command
// interpreter ever sees them.
#include <win32/CommandLine.h>
#include <win32/LastError.h>

#include <shellapi.h>
#include <winnls.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win32 {

namespace {

// Any value above 32 means the program was started.
constexpr INT_PTR kStarted = 42;

// Why a program was not started: ShellExecuteW's result and the thread's last error.
struct Refusal {
    INT_PTR result;
    DWORD error;
};

Refusal RefusalFromErrno(int error)
{
    switch (error) {
    case ENOENT: return {SE_ERR_FNF, ERROR_FILE_NOT_FOUND};
    case ENOTDIR:
    case ELOOP: return {SE_ERR_PNF, ERROR_PATH_NOT_FOUND};
    case ENAMETOOLONG: return {SE_ERR_PNF, ERROR_FILENAME_EXCED_RANGE};
    case EACCES:
    case EPERM: return {SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED};
    case ENOEXEC: return {ERROR_BAD_FORMAT, ERROR_BAD_FORMAT};
    case ETXTBSY: return {SE_ERR_SHARE, ERROR_SHARING_VIOLATION};
    case ENOMEM: return {SE_ERR_OOM, ERROR_NOT_ENOUGH_MEMORY};
    case EAGAIN: return {0, ERROR_NO_SYSTEM_RESOURCES};
    default: return {0, ErrorFromErrno(error)};
    }
}

bool IsOpenVerb(LPCWSTR verb)
{
    if (verb == nullptr || *verb == u'\0') {
        return true; // the default verb, which for a program is open
    }
    std::u16string_view given(verb);
    constexpr std::u16string_view kOpen = u"open";
    return given.size() == kOpen.size() &&
           std::equal(given.begin(), given.end(), kOpen.begin(), [](char16_t a, char16_t b) {
               return (a >= u'A' && a <= u'Z' ? static_cast<char16_t>(a - u'A' + u'a') : a) == b;
           });
}

// UTF-8 for the system underneath. A name must convert exactly; an argument takes U+FFFD for a
// surrogate without its other half, as the conversion does.
std::optional<std::string> Utf8(std::u16string_view text, DWORD flags)
{
    if (text.empty()) {
        return std::string();
    }
    if (text.size() > INT_MAX / 3) {
        return std::nullopt;
    }
    const int units = static_cast<int>(text.size());
    const int size = WideCharToMultiByte(CP_UTF8, flags, text.data(), units, nullptr, 0, nullptr, nullptr);
    if (size == 0) {
        return std::nullopt;
    }
    std::string converted(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, flags, text.data(), units, converted.data(), size, nullptr, nullptr);
    return converted;
}

// A bare name is looked for on PATH; an empty entry (the current folder) is passed over, so that
// a program placed there never runs in place of the one meant.
std::optional<std::string> FindOnPath(const std::string &name)
{
    const char *search = std::getenv("PATH");
    std::string_view entries = search != nullptr ? search : "";
    while (!entries.empty()) {
        const size_t end = std::min(entries.find(':'), entries.size());
        const std::string_view folder = entries.substr(0, end);
        entries.remove_prefix(std::min(end + 1, entries.size()));
        if (folder.empty()) {
            continue;
        }
        std::string candidate = std::string(folder) + "/" + name;
        struct stat status {};
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// What keeps the file from being started, found before any process is made.
std::optional<Refusal> CheckProgram(const std::string &program)
{
    struct stat status {};
    if (::stat(program.c_str(), &status) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            // A folder missing on the way is a missing path, not a missing file.
            const std::filesystem::path folder = std::filesystem::path(program).parent_path();
            struct stat folderStatus {};
            if (!folder.empty() && ::stat(folder.c_str(), &folderStatus) != 0) {
                return Refusal{SE_ERR_PNF, ERROR_PATH_NOT_FOUND};
            }
        }
        return RefusalFromErrno(error);
    }
    if (!S_ISREG(status.st_mode)) {
        return Refusal{SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION}; // a folder or a device: nothing here opens it
    }
    return std::nullopt;
}

// What the new process writes back when it cannot become the program.
struct StartReport {
    enum Stage : int { Fork = 1, Directory, Exec } stage;
    int error;
};

void Report(int descriptor, StartReport::Stage stage, int error)
{
    const StartReport report{stage, error};
    [[maybe_unused]] ssize_t written = ::write(descriptor, &report, sizeof report);
}

// Runs in the new process, between fork and exec: async-signal-safe calls only.
[[noreturn]] void BecomeProgram(const char *program, char *const *arguments, const char *directory,
                                int reportDescriptor)
{
    ::setsid();
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &byDefault, nullptr); // fails harmlessly for those that cannot change
    }
    // Real-time scheduling stays with the thread that had it.
    const int policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        const sched_param normal{};
        ::sched_setscheduler(0, SCHED_OTHER, &normal);
    }
    if (directory != nullptr && ::chdir(directory) != 0) {
        Report(reportDescriptor, StartReport::Directory, errno);
        ::_exit(127);
    }
    // The standard descriptors are the only ones the program gets; the report's own closes when
    // the program starts.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        rlimit open{};
        ::getrlimit(RLIMIT_NOFILE, &open);
        for (rlim_t descriptor = 3; descriptor < open.rlim_cur && descriptor <= INT_MAX; ++descriptor) {
            ::fcntl(static_cast<int>(descriptor), F_SETFD, FD_CLOEXEC);
        }
    }
    ::execve(program, arguments, environ);
    Report(reportDescriptor, StartReport::Exec, errno);
    ::_exit(127);
}

// Starts the program and returns once it runs (or could not be made to), without waiting for it.
std::optional<Refusal> Start(const std::string &program, const std::vector<std::string> &arguments,
                             const std::optional<std::string> &directory)
{
    // Everything the new process needs is made before it exists.
    std::vector<char *> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const char *folder = directory ? directory->c_str() : nullptr;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return RefusalFromErrno(errno);
    }
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return RefusalFromErrno(error);
    }
    if (middle == 0) {
        ::close(report[0]);
        // _Fork: no fork handlers run in a copy of a process whose other threads are gone.
        const pid_t started = ::_Fork();
        if (started < 0) {
            Report(report[1], StartReport::Fork, errno);
            ::_exit(1);
        }
        if (started > 0) {
            ::_exit(0); // the program is left to the system, which reaps it
        }
        BecomeProgram(program.c_str(), argv.data(), folder, report[1]);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {}
    // The report's descriptor closes without a word once the program runs.
    StartReport failure{};
    ssize_t got = 0;
    do {
        got = ::read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got != static_cast<ssize_t>(sizeof failure)) {
        return std::nullopt;
    }
    if (failure.stage == StartReport::Directory) {
        return Refusal{SE_ERR_PNF, ERROR_PATH_NOT_FOUND};
    }
    return RefusalFromErrno(failure.error);
}

std::optional<Refusal> Open(LPCWSTR lpFile, LPCWSTR lpParameters, LPCWSTR lpDirectory)
{
    if (lpFile == nullptr || *lpFile == u'\0') {
        return Refusal{SE_ERR_FNF, ERROR_FILE_NOT_FOUND};
    }
    std::optional<std::string> file = Utf8(lpFile, WC_ERR_INVALID_CHARS);
    if (!file) {
        return Refusal{SE_ERR_FNF, ERROR_INVALID_NAME};
    }
    std::string program;
    if (file->find('/') == std::string::npos) {
        std::optional<std::string> found = FindOnPath(*file);
        if (!found) {
            return Refusal{SE_ERR_FNF, ERROR_FILE_NOT_FOUND};
        }
        program = std::move(*found);
    } else {
        // Relative to the caller's current folder, not to the program's working directory.
        std::error_code ignored;
        program = std::filesystem::absolute(*file, ignored).string();
    }
    if (std::optional<Refusal> refusal = CheckProgram(program)) {
        return refusal;
    }

    std::optional<std::string> directory;
    if (lpDirectory != nullptr && *lpDirectory != u'\0') {
        directory = Utf8(lpDirectory, WC_ERR_INVALID_CHARS);
        struct stat status {};
        if (!directory || ::stat(directory->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            return Refusal{SE_ERR_PNF, ERROR_PATH_NOT_FOUND};
        }
    }
    std::vector<std::string> arguments;
    if (lpParameters != nullptr) {
        for (const std::u16string &argument : SplitCommandLine(lpParameters)) {
            std::optional<std::string> converted = Utf8(argument, 0);
            if (!converted) {
                return Refusal{SE_ERR_OOM, ERROR_NOT_ENOUGH_MEMORY};
            }
            arguments.push_back(std::move(*converted));
        }
    }
    return Start(program, arguments, directory);
}

} // namespace

} // namespace win32

// The window would own any message the shell shows; none is shown here. How the program's
// window is shown is the program's own affair.
extern "C" HINSTANCE WINAPI ShellExecuteW(HWND, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                                          LPCWSTR lpDirectory, INT)
{
    std::optional<win32::Refusal> refusal;
    if (!win32::IsOpenVerb(lpOperation)) {
        refusal = win32::Refusal{SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION};
    } else {
        refusal = win32::Open(lpFile, lpParameters, lpDirectory);
    }
    if (refusal) {
        SetLastError(refusal->error);
        return reinterpret_cast<HINSTANCE>(refusal->result);
    }
    return reinterpret_cast<HINSTANCE>(win32::kStarted);
}
