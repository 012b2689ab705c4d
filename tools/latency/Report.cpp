#include "Report.h"

#include "Statistics.h"

#include <nlohmann/json.hpp>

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
    return floor.periods == 0 ? 0 : static_cast<double>(floor.lateWakes) / static_cast<double>(floor.periods);
}

double CellRate(const CellResult &cell)
{
    return cell.banks == 0 ? 0 : static_cast<double>(cell.missedInterrupts + cell.LateHalves()) / static_cast<double>(cell.banks);
}

std::string RateText(uint32_t rate)
{
    char text[16];
    std::snprintf(text, sizeof(text), rate % 1000 == 0 ? "%.0f kHz" : "%.1f kHz", rate / 1000.0);
    return text;
}

// "12.3 (1.4x)": a figure and its ratio to the floor's.
std::string WithRatio(double value, double floor)
{
    char text[32];
    if (floor > 0) {
        std::snprintf(text, sizeof(text), "%.1f (%.1fx)", value, value / floor);
    } else {
        std::snprintf(text, sizeof(text), "%.1f (-)", value);
    }
    return text;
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
    std::fprintf(out, "Machine: %u processors, %s, %s, cpuidle %s, load average %.2f at the start\n", m.processors,
                 m.cpuModel.c_str(), m.kernel.c_str(), m.idleDriver.c_str(), m.loadAverage);
    if (!m.optimized) {
        std::fprintf(out, "This benchmark was built without optimisation; build with -DCMAKE_BUILD_TYPE=Release for figures.\n");
    }

    std::fprintf(out, "\nFloor: a SCHED_FIFO thread sleeping with clock_nanosleep to absolute deadlines at the "
                      "stream's period, beside each stream\n");
    std::fprintf(out, "  %-9s %6s %4s %9s %8s %8s %8s %9s %9s %6s %10s %6s\n", "rate", "frames", "ch", "period_us",
                 "wakes", "p50_us", "p99_us", "p99.9_us", "max_us", "late", "late/1e6", "cpu%");
    for (const CellResult &cell : run.cells) {
        const FloorResult &floor = cell.floor;
        if (!cell.error.empty()) {
            continue;
        }
        Percentiles p = Summarize(floor.latencies);
        std::fprintf(out, "  %-9s %6u %4u %9.1f %8zu %8.1f %8.1f %9.1f %9.1f %6llu %10.1f %6.2f\n",
                     RateText(floor.rate).c_str(), floor.frames, cell.settings.channels, floor.frames * 1e6 / floor.rate,
                     p.count, p.p50, p.p99, p.p999, p.max, static_cast<unsigned long long>(floor.lateWakes),
                     FloorRate(floor) * 1e6, floor.cpu * 100);
    }

    std::fprintf(out, "\nStreams: device deadline to the streaming thread's wake-up, microseconds (ratio to the floor's)\n");
    std::fprintf(out, "  %-9s %6s %4s %8s %13s %13s %13s %14s %6s %5s %9s %9s %6s %6s %6s %7s\n", "rate", "frames",
                 "ch", "banks", "p50_us", "p99_us", "p99.9_us", "max_us", "missed", "late", "bad/1e6", "floor/1e6",
                 "ratio", "host%", "clock%", "client%");
    for (const CellResult &cell : run.cells) {
        const CellSettings &c = cell.settings;
        if (!cell.error.empty()) {
            std::fprintf(out, "  %-9s %6u %4u  failed: %s\n", RateText(c.rate).c_str(), c.frames, c.channels,
                         cell.error.c_str());
            continue;
        }
        Percentiles p = Summarize(cell.wake);
        Percentiles f = Summarize(cell.floor.latencies);
        const double floorRate = FloorRate(cell.floor);
        std::fprintf(out, "  %-9s %6u %4u %8llu %13s %13s %13s %14s %6llu %5llu %9.1f %9.1f %6s %6.2f %6.2f %7.2f\n",
                     RateText(c.rate).c_str(), c.frames, c.channels, static_cast<unsigned long long>(cell.banks),
                     WithRatio(p.p50, f.p50).c_str(), WithRatio(p.p99, f.p99).c_str(), WithRatio(p.p999, f.p999).c_str(),
                     WithRatio(p.max, f.max).c_str(), static_cast<unsigned long long>(cell.missedInterrupts),
                     static_cast<unsigned long long>(cell.LateHalves()), CellRate(cell) * 1e6, floorRate * 1e6,
                     RatioText(CellRate(cell), floorRate).c_str(), cell.hostCpu * 100, cell.hostClockCpu * 100,
                     cell.clientCpu * 100);
    }

    std::fprintf(out, "\nStages, p50 / p99 microseconds: deadline to the device's interrupt, the device's DMA of the half "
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
        std::fprintf(out, "  %-9s %6u %4u   interrupt %6.1f / %6.1f   dma %6.1f / %6.1f   delivery %6.1f / %6.1f   "
                          "written %6.1f / %6.1f   checked %llu, stale wake-ups %llu, clock jumps %llu\n",
                     RateText(c.rate).c_str(), c.frames, c.channels, raise.p50, raise.p99, dma.p50, dma.p99,
                     delivery.p50, delivery.p99, done.p50, done.p99, static_cast<unsigned long long>(cell.verified),
                     static_cast<unsigned long long>(cell.staleWakes), static_cast<unsigned long long>(cell.clockJumps));
    }

    std::fprintf(out, "\nbad/1e6: missed interrupts (the driver's count) plus late halves (played without the client's "
                      "samples: loopback mismatches and banks no wake-up answered), per million banks; floor/1e6: the "
                      "floor's wake-ups later than one period, per million periods.\n");
    // The conditions as the first cell that ran found them.
    auto ran = std::find_if(run.cells.begin(), run.cells.end(), [](const CellResult &cell) { return cell.error.empty(); });
    if (ran != run.cells.end()) {
        const CellResult &first = *ran;
        const FloorResult &floor = first.floor;
        std::fprintf(out, "host%%: CPU of the device host's process, clock%%: of it, the simulated device's clock "
                          "thread (hardware on a real machine), client%%: of the streaming thread, per second of "
                          "audio; the floor's cpu%%: of its loop, per second: one bare timer wake-up per period.\n");
        std::fprintf(out, "Real-time: device host clock thread %s, every device host real-time thread %s, streaming "
                          "thread %s, floor thread %s\n",
                     YesNo(first.host.clockRealTime).c_str(), YesNo(first.host.processRealTime).c_str(),
                     YesNo(first.clientRealTime, first.clientRefusal).c_str(),
                     YesNo(floor.realTime, floor.realTimeRefusal).c_str());
        std::fprintf(out, "Idle states: the device host %s /dev/cpu_dma_latency at 0 while streaming; the floor %s\n",
                     first.host.idleLatencyHeld
                         ? "held"
                         : ("could not hold (" + std::string(std::strerror(first.host.idleLatencyError)) + ")").c_str(),
                     floor.idleLatencyHeld ? "held it too" : "could not hold it");
        auto processorText = [](int processor) {
            return processor >= 0 ? "processor " + std::to_string(processor) : std::string("any processor");
        };
        std::string avoided = floor.processor >= 0 ? "processor " + std::to_string(floor.processor) +
                                                         " half a period after the stream's deadlines"
                                                   : std::string();
        for (int processor : floor.avoided) {
            avoided += (avoided.empty() ? "any but " : ", ") + std::to_string(processor);
        }
        std::fprintf(out, "Processors (first cell that ran): the device host's interrupt threads on %s, its clock on %s, the "
                          "streaming thread on %s, the floor on %s\n",
                     processorText(first.host.interruptProcessor).c_str(), processorText(first.host.processor).c_str(),
                     processorText(first.clientProcessor).c_str(), avoided.empty() ? "any" : avoided.c_str());
        std::fprintf(out, "Memory of the benchmark locked: %s\n",
                     YesNo(first.memoryLockError.empty(), first.memoryLockError).c_str());
    }
}

std::string RunJson(const Run &run)
{
    const MachineInfo &m = run.machine;
    json document;
    document["machine"] = {{"processors", m.processors}, {"cpu", m.cpuModel},         {"kernel", m.kernel},
                           {"cpuidle", m.idleDriver},    {"optimized", m.optimized}, {"load_average", m.loadAverage}};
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
        Percentiles f = Summarize(floor.latencies);
        Percentiles p = Summarize(cell.wake);
        entry["floor"] = {{"latency", PercentilesJson(f)},
                          {"periods", floor.periods},
                          {"late_wakes", floor.lateWakes},
                          {"late_rate", FloorRate(floor)},
                          {"cpu", floor.cpu},
                          {"real_time", floor.realTime},
                          {"idle_latency_held", floor.idleLatencyHeld},
                          {"processor", floor.processor},
                          {"avoided_processors", floor.avoided}};
        // A ratio to a floor of zero has no value.
        auto ratio = [](double value, double base) { return base > 0 ? json(value / base) : json(nullptr); };
        entry["floor_ratio"] = {{"p50", ratio(p.p50, f.p50)},
                                {"p99", ratio(p.p99, f.p99)},
                                {"p999", ratio(p.p999, f.p999)},
                                {"max", ratio(p.max, f.max)},
                                {"bad_rate", ratio(CellRate(cell), FloorRate(floor))}};
        entry["cpu"] = {{"host", cell.hostCpu}, {"host_clock", cell.hostClockCpu}, {"client", cell.clientCpu}};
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
