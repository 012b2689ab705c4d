#include "GuiDriver.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>

extern char **environ;

namespace gui_test {

int Shell(const std::string &command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Output(const std::string &command)
{
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    std::array<char, 4096> buffer;
    size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), got);
    }
    pclose(pipe);
    return output;
}

bool Eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

namespace {

std::string FirstLine(std::string text)
{
    size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

} // namespace

std::string XidOfTitle(const std::string &title)
{
    return FirstLine(Output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null"));
}

std::string KeyboardFocus()
{
    return FirstLine(Output("xdotool getwindowfocus 2>/dev/null"));
}

std::string WaitForTitle(const std::string &title)
{
    std::string xid;
    Eventually([&] { return !(xid = XidOfTitle(title)).empty(); });
    return xid;
}

std::string ChildNamed(const std::string &parent, const std::string &name)
{
    std::istringstream tree(Output("xwininfo -tree -id " + parent));
    std::string line;
    while (std::getline(tree, line)) {
        size_t quote = line.find(" \"" + name + "\"");
        if (quote != std::string::npos) {
            std::istringstream words(line);
            std::string id;
            words >> id;
            return id;
        }
    }
    return {};
}

bool KeepsKeyboard(const std::string &xid)
{
    return Eventually([&] {
        if (KeyboardFocus() != xid) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return KeyboardFocus() == xid;
    });
}

Point Geometry(const std::string &xid)
{
    std::string text = Output("xdotool getwindowgeometry " + xid);
    Point point;
    size_t at = text.find("Position: ");
    if (at != std::string::npos) {
        std::sscanf(text.c_str() + at, "Position: %d,%d", &point.x, &point.y);
    }
    return point;
}

Child::Child(const std::string &command)
{
    const char *arguments[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char **>(arguments), environ) != 0) {
        pid_ = -1;
    }
}

Child::~Child()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int Child::Wait()
{
    int status = 0;
    bool ended = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) {
        return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace gui_test
