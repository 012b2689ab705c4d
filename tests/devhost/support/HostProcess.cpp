#include "HostProcess.h"

#include <devhost/AdminClient.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

namespace devhost::test {

const GUID kAudioInterface = {0x18249C9D, 0xF45E, 0x48BA, {0xA9, 0x7A, 0xA8, 0x57, 0x07, 0x91, 0x3F, 0xF8}};

namespace {

std::vector<char *> Argv(const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

int ExitCode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for `pid` at most `limit`; its exit code, or nothing while it still runs.
std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return ExitCode(status);
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Whether `pid` runs; a zombie that nobody reaps has ended too.
bool Alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z';
}

// The group a user's processes run as.
gid_t GroupOf(uid_t uid)
{
    const passwd *user = ::getpwuid(uid);
    return user != nullptr ? user->pw_gid : static_cast<gid_t>(uid);
}

// In a forked child: becomes `launch`'s user (of `group`) and takes its limits; false when it cannot.
bool Become(const Launch &launch, gid_t group)
{
    if (launch.descriptors) {
        rlimit limit{*launch.descriptors, *launch.descriptors};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return false;
        }
    }
    if (launch.user && (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(*launch.user) != 0)) {
        return false;
    }
    return true;
}

} // namespace

std::optional<int> AsUser(uid_t user, const std::function<int()> &body)
{
    gid_t group = GroupOf(user);
    pid_t child = ::fork();
    if (child == 0) {
        ::_exit(Become(Launch{user, std::nullopt}, group) ? body() : 125);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) {
        return std::nullopt;
    }
    int code = ExitCode(status);
    return code == 125 ? std::nullopt : std::optional(code);
}

ProgramResult RunProgram(const std::vector<std::string> &arguments, std::chrono::seconds limit, const Launch &launch)
{
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char *> argv = Argv(arguments);
    gid_t group = launch.user ? GroupOf(*launch.user) : 0;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (!Become(launch, group)) {
            std::fprintf(stderr, "cannot start the program as the test's other user: %s\n", std::strerror(errno));
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ProgramResult result{-1, {}, {}};
    // Both pipes drained until the program closes them (a daemon's child does not keep them).
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    auto deadline = std::chrono::steady_clock::now() + limit;
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 100) <= 0) {
            continue;
        }
        for (pollfd &fd : fds) {
            if (fd.fd >= 0 && (fd.revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                ssize_t got = ::read(fd.fd, buffer, sizeof(buffer));
                if (got <= 0) {
                    ::close(fd.fd);
                    fd.fd = -1;
                    --open;
                } else {
                    (&fd == &fds[0] ? result.out : result.err).append(buffer, static_cast<size_t>(got));
                }
            }
        }
    }
    for (pollfd &fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::optional<int> code = WaitFor(pid, std::max(left, std::chrono::milliseconds(100)));
    if (!code) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    result.exitCode = code.value_or(-1);
    return result;
}

TemporaryRoot::TemporaryRoot()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vexlo-devhost-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TemporaryRoot::~TemporaryRoot()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

HostProcess::HostProcess(const TemporaryRoot &root, const std::vector<std::string> &arguments, const Launch &launch)
    : root_(root.Path())
{
    std::vector<std::string> command = {VEXLO_DEVHOST_PROGRAM, "--root", root_, "start"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    start_ = RunProgram(command, std::chrono::seconds(60), launch);
    if (!Started()) {
        return;
    }
    if (launch.user) {
        // Another user's host answers none of this process's requests; its lock names it.
        std::ifstream lock(Paths().lock);
        lock >> pid_;
    } else {
        pid_ = Admin({"status"}).value("pid", -1);
    }
}

HostProcess::~HostProcess()
{
    if (pid_ > 0 && !Terminate()) {
        Kill();
    }
}

ProgramResult HostProcess::Cli(const std::vector<std::string> &arguments) const
{
    std::vector<std::string> command = {VEXLO_DEVHOST_PROGRAM, "--root", root_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProgram(command);
}

nlohmann::json HostProcess::Admin(const std::vector<std::string> &arguments) const
{
    std::vector<std::string> command = {"--json"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProgramResult result = Cli(command);
    if (result.exitCode != 0) {
        return {{"ok", false}, {"error", result.err}};
    }
    nlohmann::json reply = nlohmann::json::parse(result.out, nullptr, false);
    return reply.is_discarded() ? nlohmann::json{{"ok", false}, {"error", "not JSON: " + result.out}} : reply;
}

nlohmann::json HostProcess::Call(const nlohmann::json &request) const
{
    std::string error;
    std::optional<std::string> reply = AdminCall(Paths(), request.dump(), error);
    if (!reply) {
        return {{"ok", false}, {"error", error}};
    }
    nlohmann::json parsed = nlohmann::json::parse(*reply, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json{{"ok", false}, {"error", "not JSON: " + *reply}} : parsed;
}

Client HostProcess::Connect() const
{
    std::string error;
    std::optional<Client> client = Client::Connect(Paths(), error);
    if (!client) {
        throw std::runtime_error(error);
    }
    return std::move(*client);
}

std::optional<int> HostProcess::Terminate()
{
    if (pid_ <= 0) {
        return std::nullopt;
    }
    ::kill(pid_, SIGTERM);
    // The host is not this process's child (it daemonized): wait for it to vanish.
    bool gone = WaitUntil([&] { return !Alive(pid_); }, std::chrono::seconds(30));
    if (!gone) {
        return std::nullopt;
    }
    pid_ = -1;
    return 0;
}

void HostProcess::Kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        WaitUntil([&] { return !Alive(pid_); }, std::chrono::seconds(10));
        pid_ = -1;
    }
}

ClientProcess::ClientProcess(const std::string &mode, const std::string &root)
    : ClientProcess(std::vector<std::string>{VEXLO_TEST_CLIENT, mode, root})
{
}

ClientProcess::ClientProcess(const std::vector<std::string> &arguments)
{
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // A program that died must fail a Send, not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<char *> argv = Argv(arguments);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

ClientProcess::~ClientProcess()
{
    Kill();
    ::close(in_);
    ::close(out_);
}

bool ClientProcess::Send(const std::string &line)
{
    std::string text = line + "\n";
    return ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<std::string> ClientProcess::ReadLine(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{out_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char buffer[512];
        ssize_t got = ::read(out_, buffer, sizeof(buffer));
        if (got <= 0) {
            return std::nullopt;
        }
        buffered_.append(buffer, static_cast<size_t>(got));
    }
}

void ClientProcess::Kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

std::optional<int> ClientProcess::EndInput(std::chrono::milliseconds limit)
{
    ::close(in_);
    in_ = -1;
    int status = 0;
    bool ended = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) {
        Kill();
        return std::nullopt;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

size_t OpenDescriptors(pid_t pid)
{
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

size_t ResidentKilobytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace devhost::test
