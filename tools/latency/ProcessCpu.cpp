#include "ProcessCpu.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace latency {

std::optional<Schedstat> ParseSchedstat(std::string_view line)
{
    Schedstat stat;
    const char *end = line.data() + line.size();
    auto [next, error] = std::from_chars(line.data(), end, stat.run);
    if (error != std::errc() || next == line.data() || (next != end && *next != ' ')) {
        return std::nullopt;
    }
    if (next != end) {
        auto [after, waitError] = std::from_chars(next + 1, end, stat.wait);
        if (waitError != std::errc() || (after != end && *after != ' ')) {
            return std::nullopt;
        }
    }
    return stat;
}

std::optional<Schedstat> ThisThreadSchedstat()
{
    std::ifstream file("/proc/thread-self/schedstat");
    std::string line;
    if (!std::getline(file, line)) {
        return std::nullopt;
    }
    return ParseSchedstat(line);
}

std::optional<ProcessCpu> ProcessCpuNanoseconds(pid_t pid, std::initializer_list<std::string_view> threadNames)
{
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
    if (error) {
        return std::nullopt;
    }
    ProcessCpu cpu;
    cpu.named.assign(threadNames.size(), 0);
    cpu.namedWaits.assign(threadNames.size(), 0);
    bool any = false;
    for (const auto &task : tasks) {
        std::ifstream file(task.path() / "schedstat");
        std::string line;
        // A thread that ended since the listing has taken its time with it.
        if (!std::getline(file, line)) {
            continue;
        }
        std::optional<Schedstat> stat = ParseSchedstat(line);
        if (!stat) {
            continue;
        }
        std::ifstream commFile(task.path() / "comm");
        std::string name;
        std::getline(commFile, name);
        cpu.total += stat->run;
        size_t index = 0;
        for (std::string_view threadName : threadNames) {
            cpu.named[index] += name == threadName ? stat->run : 0;
            cpu.namedWaits[index++] += name == threadName ? stat->wait : 0;
        }
        any = true;
    }
    return any ? std::optional<ProcessCpu>(cpu) : std::nullopt;
}

} // namespace latency
