// The device-host world for end-to-end tests: a real vexlo-devhost started in a machine root
// of its own, administered through its documented command line, and client processes.
#pragma once

#include <devhost/Client.h>
#include <devhost/MachineRoot.h>

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace devhost::test {

struct ProgramResult {
    int exitCode; // 128 + signal for a program a signal ended; -1 when it outlived the limit
    std::string out;
    std::string err;
};

// What a program is started as, beyond its arguments.
struct Launch {
    std::optional<uid_t> user;         // another user's program: its uid and that user's group
    std::optional<rlim_t> descriptors; // its descriptor limit, soft and hard (as `ulimit -n` sets it)
};

// Runs a program to its end, killing it after `limit`.
ProgramResult RunProgram(const std::vector<std::string> &arguments,
                         std::chrono::seconds limit = std::chrono::seconds(60), const Launch &launch = {});

// The user tests take as another user (nobody).
inline constexpr uid_t kOtherUser = 65534;

// Runs `body` in a child process of `user`: its exit code, or nothing when this process cannot
// take another user's identity (the test should skip then).
std::optional<int> AsUser(uid_t user, const std::function<int()> &body);

// A machine root made with mkdtemp and removed with everything in it.
class TemporaryRoot {
public:
    TemporaryRoot();
    ~TemporaryRoot();
    TemporaryRoot(const TemporaryRoot &) = delete;
    TemporaryRoot &operator=(const TemporaryRoot &) = delete;

    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

class HostProcess {
public:
    // Starts `vexlo-devhost start` with `arguments` (--machine ...) in `root`.
    HostProcess(const TemporaryRoot &root, const std::vector<std::string> &arguments = {}, const Launch &launch = {});
    // Stops the host (bounded), killing it if it does not go.
    ~HostProcess();
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    const ProgramResult &StartResult() const { return start_; }
    bool Started() const { return start_.exitCode == 0; }
    pid_t Pid() const { return pid_; }
    HostPaths Paths() const { return HostPaths(root_); }

    // `vexlo-devhost --root R <arguments>`.
    ProgramResult Cli(const std::vector<std::string> &arguments) const;
    // The same with --json: the parsed reply, or {"ok": false, "error": stderr} on failure.
    nlohmann::json Admin(const std::vector<std::string> &arguments) const;
    // One administration request from this process, without a program in between (for loops of
    // many): {"command": ...} -> the parsed reply, or {"ok": false, "error": ...}.
    nlohmann::json Call(const nlohmann::json &request) const;

    Client Connect() const;
    // SIGTERM, then a bounded wait for the process to end; its exit code.
    std::optional<int> Terminate();
    void Kill();

private:
    std::string root_;
    ProgramResult start_;
    pid_t pid_ = -1;
};

// The device interface class the driver publishes.
extern const GUID kAudioInterface;

// A client program running in its own process: by default tests/devhost/TestClient.cpp, or any
// program whose standard input takes the lines Send writes.
class ClientProcess {
public:
    ClientProcess(const std::string &mode, const std::string &root);
    explicit ClientProcess(const std::vector<std::string> &arguments);
    ~ClientProcess();
    ClientProcess(const ClientProcess &) = delete;
    ClientProcess &operator=(const ClientProcess &) = delete;

    // One line (a newline is added) to the program's standard input.
    bool Send(const std::string &line);

    // The next line the client prints, waiting at most `limit`.
    std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void Kill();
    // Closes the program's standard input and waits at most `limit` for it to end: its exit
    // code, or 128 + the signal that ended it; nothing if it still runs (it is killed then).
    std::optional<int> EndInput(std::chrono::milliseconds limit = std::chrono::seconds(10));
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
};

// Files and memory of a process, for leak checks.
size_t OpenDescriptors(pid_t pid);
size_t ResidentKilobytes(pid_t pid);

// Polls `condition` every 20 ms until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace devhost::test
