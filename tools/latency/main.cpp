// vexlo-latency: the real-time benchmark of the stream. For every bank it times the device's
// deadline to the streaming thread's wake-up, checks that the client's halves reached the
// device in time (bit-exact, through loopback), and sets the figures against two floors measured
// beside each stream (a bare timer wake-up, and the stream path's hops with no work) and, when
// asked, a peer doing the same work.
#include "Cell.h"
#include "DeviceHost.h"
#include "Peer.h"
#include "Plot.h"
#include "Report.h"

#include <CLI/CLI.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>

namespace {

using namespace latency;

struct Shape {
    uint32_t rate;
    uint32_t frames;
};

// 48 kHz at three buffer sizes, then the higher rates at the smallest.
constexpr Shape kGrid[] = {{48000, 32}, {48000, 64}, {48000, 256}, {96000, 32}, {192000, 32}, {384000, 16}};
constexpr uint32_t kGridChannels[] = {64, 256};

std::filesystem::path ProgramFolder()
{
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path(".") : self.parent_path();
}

std::string CellName(const CellSettings &settings)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%u Hz, %u frames, %u channels", settings.rate, settings.frames,
                  settings.channels);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"Times the stream from each bank's deadline on the device to the streaming client's wake-up, checks "
                 "every played half through loopback, and compares with a bare timer wake-up, the same hops with no "
                 "work and, when asked, jackd doing the same work"};
    uint32_t rate = 0;
    uint32_t frames = 0;
    uint32_t channels = 0;
    double seconds = 3;
    std::string root;
    std::string serial;
    std::string format = "float";
    std::string cpu = "host";
    std::string devhostProgram = (ProgramFolder() / "vexlo-devhost").string();
    bool json = false;
    std::string peer = "none";
    std::string plot;
    app.add_option("--rate", rate, "one cell at this sample rate in Hz (default: the whole grid)")
        ->check(CLI::IsMember({44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000}));
    app.add_option("--frames", frames, "one cell at this buffer size, frames per half")
        ->check(CLI::IsMember({16, 32, 64, 128, 256, 512, 1024, 2048}));
    app.add_option("--channels", channels, "one cell with this many channels per direction")
        ->check(CLI::IsMember({2, 4, 8, 16, 32, 64, 128, 256}));
    app.add_option("--seconds", seconds, "measured seconds per cell")->check(CLI::Range(0.1, 3600.0));
    app.add_option("--format", format, "sample format")->check(CLI::IsMember({"float", "integer"}));
    app.add_option("--cpu", cpu,
                   "where the streaming thread runs: host (on the processor that takes the device "
                   "host's interrupts), any (where the scheduler puts it) or a processor number")
        ->check(CLI::IsMember({"host", "any"}) | CLI::NonNegativeNumber);
    app.add_option("--root", root,
                   "use the device host already serving this machine root (default: start one in "
                   "a temporary root)");
    app.add_option("--serial", serial, "the device to stream from (default: the first)");
    app.add_option("--devhost", devhostProgram, "the device host program to start");
    app.add_flag("--json", json, "print the results as JSON on stdout instead of the table");
    app.add_option("--peer", peer,
                   "after each cell, run an established server at the same rate, period and channels "
                   "with a client doing the same work: jack (jackd's dummy backend)")
        ->check(CLI::IsMember({"none", "jack"}));
    app.add_option("--plot", plot, "draw each cell's latency distribution (stream, floors, peer) into this SVG file");
    CLI11_PARSE(app, argc, argv);

    // A plot that cannot be written is said before the run, not after it.
    if (!plot.empty() && !std::ofstream(plot, std::ios::app)) {
        std::fprintf(stderr, "vexlo-latency: cannot write the plot to %s: %s\n", plot.c_str(), std::strerror(errno));
        return 1;
    }

    std::vector<CellSettings> cells;
    const auto duration = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    const bool floatSamples = format == "float";
    const int processor = cpu == "host" ? kHostsProcessor : cpu == "any" ? kAnyProcessor : std::stoi(cpu);
    if (rate != 0 || frames != 0 || channels != 0) {
        cells.push_back({rate != 0 ? rate : 48000, frames != 0 ? frames : 32, channels != 0 ? channels : 256,
                         floatSamples, duration, processor});
    } else {
        for (uint32_t count : kGridChannels) {
            for (const Shape &shape : kGrid) {
                cells.push_back({shape.rate, shape.frames, count, floatSamples, duration, processor});
            }
        }
    }

    Run run;
    run.machine = DescribeMachine();
    std::string error;
    std::unique_ptr<DeviceHost> host =
        root.empty() ? DeviceHost::Start(devhostProgram, error) : DeviceHost::Attach(root, error);
    if (host == nullptr) {
        std::fprintf(stderr, "vexlo-latency: %s\n", error.c_str());
        return 1;
    }
    // Every client call of this process goes to that host.
    ::setenv("VEXLO_MACHINE_ROOT", host->Root().c_str(), 1);
    std::optional<HostDevice> device = host->FindDevice(serial, error);
    if (!device || !host->SetLoopback(device->slot, error)) {
        std::fprintf(stderr, "vexlo-latency: %s\n", error.c_str());
        return 1;
    }

    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    for (size_t index = 0; index < cells.size(); ++index) {
        const CellSettings &settings = cells[index];
        CellProgress progress;
        const uint64_t expected =
            static_cast<uint64_t>(settings.rate) / settings.frames * settings.duration.count() / 1000;
        auto tick = [&] {
            std::fprintf(stderr, "[%zu/%zu] %s: %llu of %llu banks, worst %.1f us, missed %llu, late %llu%s", index + 1,
                         cells.size(), CellName(settings).c_str(),
                         static_cast<unsigned long long>(progress.answered.load()),
                         static_cast<unsigned long long>(expected), progress.worstNs.load() / 1000.0,
                         static_cast<unsigned long long>(progress.missed.load()),
                         static_cast<unsigned long long>(progress.lateHalves.load()), terminal ? "   \r" : "\n");
        };
        run.cells.push_back(RunCell(*host, *device, settings, progress, tick));
        CellResult &cell = run.cells.back();
        if (!cell.error.empty()) {
            std::fprintf(stderr, "[%zu/%zu] %s failed: %s\n", index + 1, cells.size(), CellName(settings).c_str(),
                         cell.error.c_str());
        } else if (peer == "jack") {
            std::fprintf(stderr, "[%zu/%zu] %s: the peer, jackd's dummy backend, for %.1f s%s", index + 1, cells.size(),
                         CellName(settings).c_str(), seconds, terminal ? "   \r" : "\n");
            cell.peer = RunJackPeer({settings.rate, settings.frames, settings.channels, settings.duration});
            if (!cell.peer.skipped.empty()) {
                std::fprintf(stderr, "[%zu/%zu] %s: %s\n", index + 1, cells.size(), CellName(settings).c_str(),
                             cell.peer.skipped.c_str());
            }
        }
    }
    if (terminal) {
        std::fprintf(stderr, "%*s\r", 120, "");
    }
    if (json) {
        std::printf("%s\n", RunJson(run).c_str());
    } else {
        PrintTable(stdout, run);
    }
    if (!plot.empty()) {
        if (!WritePlot(plot, run, error)) {
            std::fprintf(stderr, "vexlo-latency: %s\n", error.c_str());
            return 1;
        }
        std::fprintf(stderr, "vexlo-latency: the latency distributions are drawn in %s\n", plot.c_str());
    }
    for (const CellResult &cell : run.cells) {
        if (!cell.error.empty()) {
            return 1;
        }
    }
    return 0;
}
