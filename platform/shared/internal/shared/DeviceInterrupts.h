// Which processors the machine's devices interrupt (disks, network): a device's interrupt and
// the soft interrupts behind it run ahead of any thread, real-time ones included, so the
// time-critical threads are best kept on processors no device interrupts. Read once where
// threads are placed, never per bank.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace shared {

// Per processor number, the device interrupts in a /proc/interrupts text: its numbered lines
// (not the processors' own timer, rescheduling and call interrupts), by the header's columns.
inline std::vector<uint64_t> ParseDeviceInterrupts(std::string_view text)
{
    std::istringstream lines{std::string(text)};
    std::string line;
    std::vector<int> columns;
    if (std::getline(lines, line)) {
        std::istringstream header(line);
        for (std::string name; header >> name;) {
            if (name.rfind("CPU", 0) == 0 && name.size() > 3) {
                columns.push_back(std::stoi(name.substr(3)));
            }
        }
    }
    std::vector<uint64_t> counts;
    for (int processor : columns) {
        counts.resize(std::max<size_t>(counts.size(), static_cast<size_t>(processor) + 1), 0);
    }
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string label;
        fields >> label;
        if (label.size() < 2 || label.back() != ':' ||
            !std::all_of(label.begin(), label.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        for (int processor : columns) {
            uint64_t count = 0;
            if (!(fields >> count)) {
                break;
            }
            counts[static_cast<size_t>(processor)] += count;
        }
    }
    return counts;
}

// `processors` with the ones devices interrupt least first; among equals, in the order given.
inline std::vector<int> QuietestFirst(std::vector<int> processors, const std::vector<uint64_t> &interrupts)
{
    auto count = [&](int processor) {
        return processor >= 0 && static_cast<size_t>(processor) < interrupts.size() ? interrupts[processor] : 0;
    };
    std::stable_sort(processors.begin(), processors.end(), [&](int a, int b) { return count(a) < count(b); });
    return processors;
}

// This machine's, now; empty when it cannot be read.
inline std::vector<uint64_t> DeviceInterrupts()
{
    std::ifstream file("/proc/interrupts");
    std::stringstream text;
    text << file.rdbuf();
    return ParseDeviceInterrupts(text.str());
}

} // namespace shared
