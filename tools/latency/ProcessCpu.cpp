#include "ProcessCpu.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace latency {

std::optional<uint64_t> RunTimeOfSchedstat(std::string_view line)
{
    uint64_t value = 0;
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || end == line.data() || (end != line.data() + line.size() && *end != ' ')) {
        return std::nullopt;
    }
    return value;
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
    bool any = false;
    for (const auto &task : tasks) {
        std::ifstream file(task.path() / "schedstat");
        std::string line;
        // A thread that ended since the listing has taken its time with it.
        if (!std::getline(file, line)) {
            continue;
        }
        std::optional<uint64_t> run = RunTimeOfSchedstat(line);
        if (!run) {
            continue;
        }
        std::ifstream commFile(task.path() / "comm");
        std::string name;
        std::getline(commFile, name);
        cpu.total += *run;
        size_t index = 0;
        for (std::string_view threadName : threadNames) {
            cpu.named[index++] += name == threadName ? *run : 0;
        }
        any = true;
    }
    return any ? std::optional<ProcessCpu>(cpu) : std::nullopt;
}

} // namespace latency
