// The benchmark's results: the machine and its conditions, and per cell the stream and the floor
// beside it, as a table for people and as JSON.
#pragma once

#include "Cell.h"

#include <cstdio>
#include <string>
#include <vector>

namespace latency {

struct MachineInfo {
    unsigned processors = 0;
    unsigned usableProcessors = 0; // of them, the ones this process may run on
    std::string cpuModel;
    std::string kernel;
    std::string idleDriver; // cpuidle's driver, "none" without one
    bool optimized = false; // this program was built with optimisation
    double loadAverage = 0; // one-minute load average at the start
};

MachineInfo DescribeMachine();

struct Run {
    MachineInfo machine;
    std::vector<CellResult> cells;
};

void PrintTable(std::FILE *out, const Run &run);
std::string RunJson(const Run &run);

} // namespace latency
