// Runs a piece of a test in a forked child, for what must not touch the test process itself
// (giving up privileges, lowering resource limits); bounded, and killed when it overruns.
#pragma once

#include <functional>
#include <string>

struct ChildOutcome {
    bool finished = false; // ended by itself within the limit
    int exitStatus = -1;
    std::string failures; // what the child's body reported; empty when all held
    std::string errors;   // what it wrote to standard error
};

// `body` returns a description of what did not hold, or an empty string.
ChildOutcome RunInChild(const std::function<std::string()> &body);
