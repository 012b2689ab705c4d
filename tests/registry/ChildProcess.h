// Child processes for the multi-process tests: this test binary run again, doing one job (see
// child_jobs.h) instead of running tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace registry::test {

// A file descriptor with one owner; move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept;
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    ~UniqueFd();

    int get() const noexcept { return fd_; }
    void Reset() noexcept;

private:
    int fd_ = -1;
};

// Both ends close on exec; a child keeps only the ends it is given.
struct Pipe {
    Pipe();
    UniqueFd read;
    UniqueFd write;
};

// A running child; one still running when this goes away is killed.
class ChildProcess {
public:
    // `settings` are "NAME=value" entries added to the child's environment; `inherited` descriptors
    // stay open in it under the same numbers.
    ChildProcess(std::string_view job, std::vector<std::string> settings, std::initializer_list<int> inherited);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Exit codes are 128 + the signal for a child that a signal ended.
    // Kills the child unless it has ended already; its exit code, or nullopt when it was reaped before.
    std::optional<int> Kill();
    // The child's exit code, or nullopt when it was still running after `limit`; it is killed then.
    std::optional<int> Wait(std::chrono::seconds limit);

private:
    pid_t pid_ = -1;
};

// One "NAME=value" entry of a child's settings.
std::string Setting(std::string_view name, std::string_view value);

} // namespace registry::test
