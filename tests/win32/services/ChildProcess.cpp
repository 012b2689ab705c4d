#include "ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace {

constexpr auto kLimit = std::chrono::seconds(20);

void WriteAll(int descriptor, const std::string &text)
{
    size_t written = 0;
    while (written < text.size()) {
        ssize_t now = ::write(descriptor, text.data() + written, text.size() - written);
        if (now <= 0) {
            return;
        }
        written += static_cast<size_t>(now);
    }
}

} // namespace

ChildOutcome RunInChild(const std::function<std::string()> &body)
{
    ChildOutcome outcome;
    int report[2];
    int errors[2];
    if (::pipe(report) != 0 || ::pipe(errors) != 0) {
        outcome.failures = "no pipes for the child";
        return outcome;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::close(errors[0]);
        ::dup2(errors[1], STDERR_FILENO);
        WriteAll(report[1], body());
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(errors[1]);
    if (child < 0) {
        ::close(report[0]);
        ::close(errors[0]);
        outcome.failures = "fork failed";
        return outcome;
    }

    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    pollfd open[2] = {{report[0], POLLIN, 0}, {errors[0], POLLIN, 0}};
    std::string *into[2] = {&outcome.failures, &outcome.errors};
    while (open[0].fd >= 0 || open[1].fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(open, 2, static_cast<int>(left.count())) <= 0) {
            break;
        }
        for (int which = 0; which < 2; ++which) {
            if (open[which].fd < 0 || open[which].revents == 0) {
                continue;
            }
            char chunk[512];
            ssize_t got = ::read(open[which].fd, chunk, sizeof chunk);
            if (got <= 0) {
                ::close(open[which].fd);
                open[which].fd = -1;
            } else {
                into[which]->append(chunk, static_cast<size_t>(got));
            }
        }
    }
    outcome.finished = open[0].fd < 0 && open[1].fd < 0;
    for (pollfd &descriptor : open) {
        if (descriptor.fd >= 0) {
            ::close(descriptor.fd);
        }
    }
    if (!outcome.finished) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}
