// CPU time a process has used: the sum of its threads' run time as the scheduler accounts it
// (/proc/PID/task/*/schedstat, in nanoseconds), which is exact where utime and stime count
// whole clock ticks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace latency {

struct ProcessCpu {
    uint64_t total = 0;   // every thread's
    std::vector<uint64_t> named;   // per name asked for, the threads' of that name
};

// Nothing when the process is gone or its threads cannot be read. Threads that end take their
// time with them.
std::optional<ProcessCpu> ProcessCpuNanoseconds(pid_t pid, std::initializer_list<std::string_view> threadNames);

// The run time in a schedstat line ("<run ns> <wait ns> <slices>").
std::optional<uint64_t> RunTimeOfSchedstat(std::string_view line);

} // namespace latency
