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
    uint64_t total = 0;               // every thread's
    std::vector<uint64_t> named;      // per name asked for, the threads' of that name
    std::vector<uint64_t> namedWaits; // and the time they waited, runnable, for a processor
};

// One thread's account: time run, and time waited on a run queue.
struct Schedstat {
    uint64_t run = 0;
    uint64_t wait = 0;
};

// Nothing when the process is gone or its threads cannot be read. Threads that end take their
// time with them.
std::optional<ProcessCpu> ProcessCpuNanoseconds(pid_t pid, std::initializer_list<std::string_view> threadNames);

// A schedstat line ("<run ns> <wait ns> <slices>").
std::optional<Schedstat> ParseSchedstat(std::string_view line);

// The calling thread's account; nothing when it cannot be read.
std::optional<Schedstat> ThisThreadSchedstat();

} // namespace latency
