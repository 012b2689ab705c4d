#include "Plot.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace latency {

namespace {

constexpr double kWidth = 760;
constexpr double kPanelHeight = 260;
constexpr double kLeft = 70;
constexpr double kRight = 170; // room for the legend
constexpr double kTop = 34;
constexpr double kBottom = 40;
// Across: 1 us to 10 ms; up: every deadline down to one in a million.
constexpr double kMinUs = 1;
constexpr double kMaxUs = 10'000;
constexpr double kMinShare = 1e-6;

struct Series {
    const char *name;
    const char *colour;
    const char *dash;
    const std::vector<int64_t> *samples;
};

double X(double us)
{
    const double clamped = std::clamp(us, kMinUs, kMaxUs);
    return kLeft + (kWidth - kLeft - kRight) * std::log10(clamped / kMinUs) / std::log10(kMaxUs / kMinUs);
}

double Y(double top, double share)
{
    const double clamped = std::clamp(share, kMinShare, 1.0);
    return top + (kPanelHeight - kTop - kBottom) * std::log10(clamped) / std::log10(kMinShare);
}

// The share of samples above each sample's value, from the smallest up: one step per distinct
// value, so that a million samples draw as a few thousand points.
std::string ExceedancePath(const std::vector<int64_t> &samples, double top)
{
    std::vector<int64_t> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    std::ostringstream path;
    const double count = static_cast<double>(sorted.size());
    char point[64];
    double lastX = -1;
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (i + 1 < sorted.size() && sorted[i + 1] == sorted[i]) {
            continue;
        }
        const double above = static_cast<double>(sorted.size() - i - 1) / count;
        const double x = X(static_cast<double>(sorted[i]) / 1000.0);
        // The last sample has none above it: drawn down to the axis's floor.
        const double y = Y(top, above > 0 ? above : kMinShare);
        if (lastX >= 0 && x - lastX < 0.3 && above > 0) {
            continue;
        }
        std::snprintf(point, sizeof(point), "%s%.1f,%.1f", lastX < 0 ? "M" : " L", x, y);
        path << point;
        lastX = x;
    }
    return path.str();
}

std::string CellTitle(const CellResult &cell)
{
    const CellSettings &c = cell.settings;
    char text[128];
    std::snprintf(text, sizeof(text), "%.1f kHz, %u frames (%.1f us a bank), %u channels", c.rate / 1000.0, c.frames,
                  c.frames * 1e6 / c.rate, c.channels);
    return text;
}

} // namespace

std::string PlotSvg(const Run &run)
{
    std::vector<const CellResult *> cells;
    for (const CellResult &cell : run.cells) {
        if (cell.error.empty()) {
            cells.push_back(&cell);
        }
    }
    std::ostringstream svg;
    const double height = kPanelHeight * static_cast<double>(std::max<size_t>(cells.size(), 1));
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << height
        << "\" font-family=\"sans-serif\" font-size=\"11\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    char text[256];
    for (size_t index = 0; index < cells.size(); ++index) {
        const CellResult &cell = *cells[index];
        const double top = kPanelHeight * static_cast<double>(index) + kTop;
        const double bottom = Y(top, kMinShare);
        svg << "<text x=\"" << kLeft << "\" y=\"" << top - 12 << "\" font-size=\"13\">" << CellTitle(cell)
            << (cell.unsustainable.empty() ? "" : " (not sustained here)") << "</text>\n";
        // The grid: decades across and up, and the period, past which a half is late.
        for (double us = kMinUs; us <= kMaxUs; us *= 10) {
            std::snprintf(text, sizeof(text),
                          "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                          "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g</text>\n",
                          X(us), top, X(us), bottom, X(us), bottom + 14, us);
            svg << text;
        }
        for (double share = 1; share >= kMinShare; share /= 10) {
            std::snprintf(text, sizeof(text),
                          "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
                          "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%g</text>\n",
                          kLeft, Y(top, share), kWidth - kRight, Y(top, share), kLeft - 6, Y(top, share) + 4, share);
            svg << text;
        }
        const double period = cell.settings.frames * 1e6 / cell.settings.rate;
        std::snprintf(text, sizeof(text),
                      "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#999\" stroke-dasharray=\"2,3\"/>"
                      "<text x=\"%.1f\" y=\"%.1f\" fill=\"#666\">period</text>\n",
                      X(period), top, X(period), bottom, X(period) + 3, top + 10);
        svg << text;
        std::snprintf(text, sizeof(text),
                      "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">deadline to wake-up, us</text>"
                      "<text transform=\"translate(%.1f,%.1f) rotate(-90)\" text-anchor=\"middle\">share of "
                      "deadlines later</text>\n",
                      (kLeft + kWidth - kRight) / 2, bottom + 28, kLeft - 46, (top + bottom) / 2);
        svg << text;
        std::vector<Series> series{{"stream", "#c0392b", "", &cell.wake},
                                   {"chain floor", "#2471a3", "6,3", &cell.chain.latencies},
                                   {"timer floor", "#7d3c98", "2,2", &cell.floor.latencies}};
        if (cell.peer.ran) {
            series.push_back({"peer (jackd dummy)", "#1e8449", "", &cell.peer.latencies});
        }
        double legend = top + 8;
        for (const Series &line : series) {
            if (line.samples->empty()) {
                continue;
            }
            svg << "<path d=\"" << ExceedancePath(*line.samples, top) << "\" fill=\"none\" stroke=\"" << line.colour
                << "\" stroke-width=\"1.6\""
                << (*line.dash ? std::string(" stroke-dasharray=\"") + line.dash + "\"" : "") << "/>\n";
            std::snprintf(text, sizeof(text),
                          "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"1.6\"%s/>"
                          "<text x=\"%.1f\" y=\"%.1f\">%s</text>\n",
                          kWidth - kRight + 12, legend, kWidth - kRight + 36, legend, line.colour,
                          *line.dash ? (std::string(" stroke-dasharray=\"") + line.dash + "\"").c_str() : "",
                          kWidth - kRight + 40, legend + 4, line.name);
            svg << text;
            legend += 16;
        }
    }
    svg << "</svg>\n";
    return svg.str();
}

bool WritePlot(const std::string &path, const Run &run, std::string &error)
{
    std::ofstream file(path, std::ios::trunc);
    if (!file) {
        error = "cannot write the plot to " + path + ": " + std::strerror(errno);
        return false;
    }
    file << PlotSvg(run);
    file.flush();
    if (!file) {
        error = "writing the plot to " + path + " failed: " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace latency
