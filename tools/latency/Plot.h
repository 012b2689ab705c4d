// The picture of a run: per cell, how often each latency is exceeded, for the stream, its floors
// and the peer, on log-scale axes (microseconds across, the share of deadlines up), as SVG.
#pragma once

#include "Report.h"

#include <string>

namespace latency {

// The drawing as text.
std::string PlotSvg(const Run &run);

// Writes it to `path`; false with the reason when it cannot.
bool WritePlot(const std::string &path, const Run &run, std::string &error);

} // namespace latency
