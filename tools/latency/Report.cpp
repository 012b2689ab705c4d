#include "Report.h"

#include "Statistics.h"

#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

namespace latency {

namespace {

using nlohmann::json;

double FloorRate(const FloorResult &floor)
{
    return floor.periods == 0 ? 0 : static_cast<double>(floor.latePeriods) / static_cast<double>(floor.periods);
}

double PeerRate(const PeerResult &peer)
{
    return peer.periods == 0 ? 0 : static_cast<double>(peer.Bad()) / static_cast<double>(peer.periods);
}

double CellRate(const CellResult &cell)
{
    return cell.banks == 0
               ? 0
               : static_cast<double>(cell.missedInterrupts + cell.LateHalves()) / static_cast<double>(cell.banks);
}

std::string RateText(uint32_t rate)
{
    char text[16];
    std::snprintf(text, sizeof(text), rate % 1000 == 0 ? "%.0f kHz" : "%.1f kHz", rate / 1000.0);
    return text;
}

// "12.3 (1.4x)": a figure and a ratio, `over` / `under`.
std::string Figure(double shown, double over, double under)
{
    char text[32];
    if (under > 0) {
        std::snprintf(text, sizeof(text), "%.1f (%.1fx)", shown, over / under);
    } else {
        std::snprintf(text, sizeof(text), "%.1f (-)", shown);
    }
    return text;
}

// A figure and its ratio to the floor's.
std::string WithRatio(double value, double floor)
{
    return Figure(value, value, floor);
}

// The peer's figure and the stream's ratio to it.
std::string StreamOver(double peer, double stream)
{
    return Figure(peer, stream, peer);
}

std::string RatioText(double value, double floor)
{
    if (floor > 0) {
        char text[16];
        std::snprintf(text, sizeof(text), "%.2f", value / floor);
        return text;
    }
    return value > 0 ? "inf" : "-";
}

std::string YesNo(bool yes, const std::string &why = {})
{
    return yes ? "yes" : why.empty() ? "no" : "no (" + why + ")";
}

json PercentilesJson(const Percentiles &p)
{
    return json{{"count", p.count}, {"p50_us", p.p50}, {"p99_us", p.p99}, {"p999_us", p.p999}, {"max_us", p.max}};
}

std::string FirstLine(const std::string &path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

} // namespace

MachineInfo DescribeMachine()
{
    MachineInfo machine;
    machine.processors = static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN));
    cpu_set_t allowed;
    machine.usableProcessors = sched_getaffinity(0, sizeof(allowed), &allowed) == 0
                                   ? static_cast<unsigned>(CPU_COUNT(&allowed))
                                   : machine.processors;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
            machine.cpuModel = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname name{};
    if (::uname(&name) == 0) {
        machine.kernel = std::string(name.sysname) + " " + name.release;
    }
    machine.idleDriver = FirstLine("/sys/devices/system/cpu/cpuidle/current_driver");
    if (machine.idleDriver.empty()) {
        machine.idleDriver = "none";
    }
#ifdef __OPTIMIZE__
    machine.optimized = true;
#endif
    double load[1] = {0};
    if (::getloadavg(load, 1) == 1) {
        machine.loadAverage = load[0];
    }
    return machine;
}

void PrintTable(std::FILE *out, const Run &run)
{
    const MachineInfo &m = run.machine;
    std::fprintf(out,
                 "Machine: %u processors (%u of them for this run), %s, %s, cpuidle %s, load average %.2f at the "
                 "start\n",
                 m.processors, m.usableProcessors, m.cpuModel.c_str(), m.kernel.c_str(), m.idleDriver.c_str(),
                 m.loadAverage);
    if (!m.optimized) {
        std::fprintf(
            out, "This benchmark was built without optimisation; build with -DCMAKE_BUILD_TYPE=Release for figures.\n");
    }

    std::fprintf(out, "\nFloors, beside each stream on its deadlines: timer (a SCHED_FIFO thread in clock_nanosleep to "
                      "each deadline) and chain (an exact tick, a futex wake-up at the interrupt thread's priority, "
                      "an eventfd to a thread in ppoll at the client's)\n");
    std::fprintf(out, "  %-9s %6s %4s %-5s %9s %8s %8s %8s %9s %9s %6s %10s %6s\n", "rate", "frames", "ch", "floor",
                 "period_us", "periods", "p50_us", "p99_us", "p99.9_us", "max_us", "late", "late/1e6", "cpu%");
    for (const CellResult &cell : run.cells) {
        if (!cell.error.empty()) {
            continue;
        }
        for (const auto &[name, floor] : {std::pair<const char *, const FloorResult &>{"timer", cell.floor},
                                          std::pair<const char *, const FloorResult &>{"chain", cell.chain}}) {
            Percentiles p = Summarize(floor.latencies);
            const CellSettings &c = cell.settings;
            std::fprintf(out, "  %-9s %6u %4u %-5s %9.1f %8llu %8.1f %8.1f %9.1f %9.1f %6llu %10.1f %6.2f\n",
                         RateText(c.rate).c_str(), c.frames, c.channels, name, c.frames * 1e6 / c.rate,
                         static_cast<unsigned long long>(floor.periods), p.p50, p.p99, p.p999, p.max,
                         static_cast<unsigned long long>(floor.latePeriods), FloorRate(floor) * 1e6, floor.cpu * 100);
        }
    }

    std::fprintf(out, "\nStreams: device deadline to the streaming thread's wake-up, microseconds (ratio to the chain "
                      "floor's); bad banks against the timer floor's late periods\n");
    std::fprintf(out, "  %-9s %6s %4s %8s %13s %13s %13s %14s %6s %5s %9s %9s %6s %6s %6s %6s %7s\n", "rate", "frames",
                 "ch", "banks", "p50_us", "p99_us", "p99.9_us", "max_us", "missed", "late", "bad/1e6", "timer/1e6",
                 "ratio", "irq%", "clock%", "host%", "client%");
    std::vector<std::string> warnings;
    for (const CellResult &cell : run.cells) {
        const CellSettings &c = cell.settings;
        if (!cell.error.empty()) {
            std::fprintf(out, "  %-9s %6u %4u  failed: %s\n", RateText(c.rate).c_str(), c.frames, c.channels,
                         cell.error.c_str());
            continue;
        }
        Percentiles p = Summarize(cell.wake);
        Percentiles f = Summarize(cell.chain.latencies);
        const double floorRate = FloorRate(cell.floor);
        std::fprintf(
            out, "  %-9s %6u %4u %8llu %13s %13s %13s %14s %6llu %5llu %9.1f %9.1f %6s %6.2f %6.2f %6.2f %7.2f%s\n",
            RateText(c.rate).c_str(), c.frames, c.channels, static_cast<unsigned long long>(cell.banks),
            WithRatio(p.p50, f.p50).c_str(), WithRatio(p.p99, f.p99).c_str(), WithRatio(p.p999, f.p999).c_str(),
            WithRatio(p.max, f.max).c_str(), static_cast<unsigned long long>(cell.missedInterrupts),
            static_cast<unsigned long long>(cell.LateHalves()), CellRate(cell) * 1e6, floorRate * 1e6,
            RatioText(CellRate(cell), floorRate).c_str(), cell.interruptCpu * 100, cell.hostClockCpu * 100,
            cell.hostCpu * 100, cell.clientCpu * 100, cell.unsustainable.empty() ? "" : "  !");
        if (!cell.unsustainable.empty()) {
            warnings.push_back(RateText(c.rate) + ", " + std::to_string(c.frames) + " frames, " +
                               std::to_string(c.channels) + " channels: " + cell.unsustainable);
        }
    }
    for (const std::string &warning : warnings) {
        std::fprintf(out, "  ! cannot be sustained on this machine, its figures mean nothing: %s\n", warning.c_str());
    }

    const bool anyPeer = std::any_of(run.cells.begin(), run.cells.end(), [](const CellResult &cell) {
        return cell.peer.ran || !cell.peer.skipped.empty();
    });
    if (anyPeer) {
        std::fprintf(out,
                     "\nPeer: jackd's dummy backend at the same rate, period and channels, run after each stream, "
                     "its client checking every capture and writing every playback channel; deadline (placed by its "
                     "earliest wake-up between xruns: errs on its good side) to the client's wake-up, "
                     "microseconds (the stream's ratio to it)\n");
        std::fprintf(out, "  %-9s %6s %4s %8s %13s %13s %13s %14s %6s %6s %9s %10s %8s %8s\n", "rate", "frames", "ch",
                     "periods", "p50_us", "p99_us", "p99.9_us", "max_us", "xruns", "late", "bad/1e6", "stream/peer",
                     "server%", "client%");
        for (const CellResult &cell : run.cells) {
            const CellSettings &c = cell.settings;
            const PeerResult &peer = cell.peer;
            if (!cell.error.empty()) {
                continue;
            }
            if (!peer.ran) {
                std::fprintf(out, "  %-9s %6u %4u  skipped: %s\n", RateText(c.rate).c_str(), c.frames, c.channels,
                             peer.skipped.c_str());
                continue;
            }
            Percentiles p = Summarize(peer.latencies);
            Percentiles ours = Summarize(cell.wake);
            const double peerRate = PeerRate(peer);
            // Our figure over the peer's: below 1 is ahead of it.
            std::fprintf(out, "  %-9s %6u %4u %8llu %13s %13s %13s %14s %6llu %6llu %9.1f %10s %8.2f %8.2f\n",
                         RateText(c.rate).c_str(), c.frames, c.channels, static_cast<unsigned long long>(peer.periods),
                         StreamOver(p.p50, ours.p50).c_str(), StreamOver(p.p99, ours.p99).c_str(),
                         StreamOver(p.p999, ours.p999).c_str(), StreamOver(p.max, ours.max).c_str(),
                         static_cast<unsigned long long>(peer.xruns), static_cast<unsigned long long>(peer.lateCycles),
                         peerRate * 1e6, RatioText(CellRate(cell), peerRate).c_str(), peer.serverCpu * 100,
                         peer.clientCpu * 100);
        }
    }

    std::fprintf(out,
                 "\nStages, p50 / p99 microseconds: deadline to the device's interrupt, the device's DMA of the half "
                 "(done just before the deadline), interrupt to the client's wake-up, deadline to the client's "
                 "halves written\n");
    for (const CellResult &cell : run.cells) {
        if (!cell.error.empty()) {
            continue;
        }
        const CellSettings &c = cell.settings;
        Percentiles raise = Summarize(cell.raise);
        Percentiles dma = Summarize(cell.dma);
        Percentiles delivery = Summarize(cell.delivery);
        Percentiles done = Summarize(cell.done);
        std::fprintf(out,
                     "  %-9s %6u %4u   interrupt %6.1f / %6.1f   dma %6.1f / %6.1f   delivery %6.1f / %6.1f   "
                     "written %6.1f / %6.1f   checked %llu, stale wake-ups %llu, clock jumps %llu\n",
                     RateText(c.rate).c_str(), c.frames, c.channels, raise.p50, raise.p99, dma.p50, dma.p99,
                     delivery.p50, delivery.p99, done.p50, done.p99, static_cast<unsigned long long>(cell.verified),
                     static_cast<unsigned long long>(cell.staleWakes),
                     static_cast<unsigned long long>(cell.clockJumps));
    }

    std::fprintf(out,
                 "\nbad/1e6: missed interrupts (the driver's count) plus late halves (played without the client's "
                 "samples: loopback mismatches and banks no wake-up answered), per million banks; timer/1e6 and the "
                 "floors' late/1e6: deadlines served more than one period late, per million. Every latency "
                 "figure counts each deadline once, to the first wake-up at or after it, stalls included.\n");
    // The conditions as the first cell that ran found them.
    auto ran =
        std::find_if(run.cells.begin(), run.cells.end(), [](const CellResult &cell) { return cell.error.empty(); });
    if (ran != run.cells.end()) {
        const CellResult &first = *ran;
        const FloorResult &floor = first.floor;
        std::fprintf(out, "CPU per second of audio: irq%%: the product's interrupt threads (ISR and DPC), clock%%: the "
                          "simulated device's clock thread (hardware on a real machine), host%%: the device host's "
                          "whole process (both of those included), client%%: the benchmark's streaming thread (its "
                          "wake-up, timing look-up, check and write); the floors' cpu%%: their threads' own.\n");
        std::fprintf(out,
                     "Real-time: device host clock thread %s, every device host real-time thread %s, streaming "
                     "thread %s, floor threads %s\n",
                     YesNo(first.host.clockRealTime).c_str(), YesNo(first.host.processRealTime).c_str(),
                     YesNo(first.clientRealTime, first.clientRefusal).c_str(),
                     YesNo(floor.realTime && first.chain.realTime,
                           floor.realTimeRefusal.empty() ? first.chain.realTimeRefusal : floor.realTimeRefusal)
                         .c_str());
        std::fprintf(out, "Idle states: the device host %s /dev/cpu_dma_latency at 0 while streaming; the floor %s\n",
                     first.host.idleLatencyHeld
                         ? "held"
                         : ("could not hold (" + std::string(std::strerror(first.host.idleLatencyError)) + ")").c_str(),
                     floor.idleLatencyHeld ? "held it too" : "could not hold it");
        auto processorText = [](int processor) {
            return processor >= 0 ? "processor " + std::to_string(processor) : std::string("any processor");
        };
        std::fprintf(
            out,
            "Processors (first cell that ran): the device host's interrupt threads on %s, its clock on %s, the "
            "streaming thread on %s; the timer floor on %s, the chain floor's %s%s\n",
            processorText(first.host.interruptProcessor).c_str(), processorText(first.host.processor).c_str(),
            processorText(first.clientProcessor).c_str(), floor.placement.c_str(), first.chain.placement.c_str(),
            floor.ownProcessors && first.chain.ownProcessors
                ? " (processors of their own)"
                : " (too few processors: the floors share them with the stream's threads)");
        std::fprintf(out, "Memory of the benchmark locked: %s\n",
                     YesNo(first.memoryLockError.empty(), first.memoryLockError).c_str());
    }
}

std::string RunJson(const Run &run)
{
    const MachineInfo &m = run.machine;
    json document;
    document["machine"] = {{"processors", m.processors},
                           {"usable_processors", m.usableProcessors},
                           {"cpu", m.cpuModel},
                           {"kernel", m.kernel},
                           {"cpuidle", m.idleDriver},
                           {"optimized", m.optimized},
                           {"load_average", m.loadAverage}};
    json cells = json::array();
    for (const CellResult &cell : run.cells) {
        const CellSettings &c = cell.settings;
        json entry{{"rate", c.rate}, {"frames", c.frames}, {"channels", c.channels}, {"float", c.floatSamples}};
        if (!cell.error.empty()) {
            entry["error"] = cell.error;
            cells.push_back(entry);
            continue;
        }
        const FloorResult &floor = cell.floor;
        entry["banks"] = cell.banks;
        entry["latency"] = PercentilesJson(Summarize(cell.wake));
        entry["stages"] = {{"interrupt", PercentilesJson(Summarize(cell.raise))},
                           {"dma", PercentilesJson(Summarize(cell.dma))},
                           {"delivery", PercentilesJson(Summarize(cell.delivery))},
                           {"written", PercentilesJson(Summarize(cell.done))}};
        entry["missed_interrupts"] = cell.missedInterrupts;
        entry["clock_jumps"] = cell.clockJumps;
        entry["late_halves"] = cell.LateHalves();
        entry["mismatched_halves"] = cell.mismatched;
        entry["unanswered_banks"] = cell.unanswered;
        entry["verified_halves"] = cell.verified;
        entry["stale_wakeups"] = cell.staleWakes;
        entry["bad_rate"] = CellRate(cell);
        auto floorJson = [](const FloorResult &measured) {
            return json{{"latency", PercentilesJson(Summarize(measured.latencies))},
                        {"periods", measured.periods},
                        {"late_periods", measured.latePeriods},
                        {"late_rate", FloorRate(measured)},
                        {"cpu", measured.cpu},
                        {"real_time", measured.realTime},
                        {"idle_latency_held", measured.idleLatencyHeld},
                        {"placement", measured.placement},
                        {"own_processors", measured.ownProcessors}};
        };
        entry["floor"] = floorJson(floor);
        entry["chain_floor"] = floorJson(cell.chain);
        Percentiles p = Summarize(cell.wake);
        Percentiles f = Summarize(cell.chain.latencies);
        // A ratio to a floor of zero has no value.
        auto ratio = [](double value, double base) { return base > 0 ? json(value / base) : json(nullptr); };
        entry["chain_floor_ratio"] = {{"p50", ratio(p.p50, f.p50)},
                                      {"p99", ratio(p.p99, f.p99)},
                                      {"p999", ratio(p.p999, f.p999)},
                                      {"max", ratio(p.max, f.max)}};
        entry["bad_rate_to_timer_floor"] = ratio(CellRate(cell), FloorRate(floor));
        if (!cell.unsustainable.empty()) {
            entry["unsustainable"] = cell.unsustainable;
        }
        if (cell.peer.ran) {
            const PeerResult &peer = cell.peer;
            Percentiles q = Summarize(peer.latencies);
            entry["peer"] = {{"name", peer.name},
                             {"latency", PercentilesJson(q)},
                             {"periods", peer.periods},
                             {"xruns", peer.xruns},
                             {"late_cycles", peer.lateCycles},
                             {"bad_rate", PeerRate(peer)},
                             {"unexpected_input", peer.unexpectedInput},
                             {"cpu", {{"server", peer.serverCpu}, {"client", peer.clientCpu}}},
                             {"real_time", peer.realTime}};
            entry["peer_ratio"] = {{"p50", ratio(p.p50, q.p50)},
                                   {"p99", ratio(p.p99, q.p99)},
                                   {"p999", ratio(p.p999, q.p999)},
                                   {"max", ratio(p.max, q.max)},
                                   {"bad_rate", ratio(CellRate(cell), PeerRate(peer))}};
        } else if (!cell.peer.skipped.empty()) {
            entry["peer"] = {{"name", cell.peer.name}, {"skipped", cell.peer.skipped}};
        }
        entry["cpu"] = {{"host", cell.hostCpu},
                        {"host_clock", cell.hostClockCpu},
                        {"interrupt", cell.interruptCpu},
                        {"client", cell.clientCpu},
                        {"stream_threads_waiting", cell.chainWait}};
        entry["real_time"] = {{"host_clock", cell.host.clockRealTime},
                              {"host_all", cell.host.processRealTime},
                              {"client", cell.clientRealTime}};
        entry["idle_latency_held"] = cell.host.idleLatencyHeld;
        entry["memory_locked"] = cell.memoryLockError.empty();
        entry["processors"] = {{"interrupts", cell.host.interruptProcessor},
                               {"clock", cell.host.processor},
                               {"client", cell.clientProcessor}};
        cells.push_back(entry);
    }
    document["cells"] = cells;
    return document.dump(2);
}

} // namespace latency
