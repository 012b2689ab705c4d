#include "ChildProcess.h"

#include "ChildJobs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

extern char **environ;

namespace registry::test {
namespace {

int ExitCode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

UniqueFd::UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1))
{
}

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    if (this != &other) {
        Reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    Reset();
}

void UniqueFd::Reset() noexcept
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

Pipe::Pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
}

std::string Setting(std::string_view name, std::string_view value)
{
    return std::string(name) + "=" + std::string(value);
}

ChildProcess::ChildProcess(std::string_view job, std::vector<std::string> settings,
                           std::initializer_list<int> inherited)
{
    // Everything is made before fork: between fork and exec the child may only make
    // async-signal-safe calls.
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.push_back(Setting(kJobVariable, job));
    for (std::string &setting : settings) {
        environment.push_back(std::move(setting));
    }
    std::vector<char *> envp;
    for (std::string &entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    char *argv[] = {program.data(), nullptr};
    const std::vector<int> keep(inherited);

    pid_ = fork();
    if (pid_ == 0) {
        for (const int fd : keep) {
            fcntl(fd, F_SETFD, 0);
        }
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    if (pid_ < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
}

ChildProcess::~ChildProcess()
{
    Kill();
}

std::optional<int> ChildProcess::Kill()
{
    if (pid_ <= 0) {
        return std::nullopt;
    }
    kill(pid_, SIGKILL);
    int status = 0;
    const pid_t reaped = waitpid(pid_, &status, 0);
    pid_ = -1;
    if (reaped < 0) {
        return std::nullopt;
    }
    return ExitCode(status);
}

std::optional<int> ChildProcess::Wait(std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return ExitCode(status);
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Kill();
    return std::nullopt;
}

} // namespace registry::test
