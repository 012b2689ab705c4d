// The host's commands, each an exit code (Driver.h) with what it found printed.
#pragma once

#include "Stream.h"

#include <string>

namespace asiohost {

struct Options {
    std::string driver; // empty: the first one installed
    StreamRequest stream;
    int conformanceCycles = 1000;
};

int ListDrivers();
int ShowInfo(const Options &options);
int PlayFile(const Options &options, const std::string &path, bool convert);
int PlayTone(const Options &options, double hertz);
int Record(const Options &options, const std::string &path);
int CheckLoopback(const Options &options, bool withSox);
int RunConformance(const Options &options);

} // namespace asiohost
