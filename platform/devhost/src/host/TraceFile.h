// The driver's events written to files while a trace runs: CSV (one line per event) and the
// Chrome/Perfetto trace-event JSON format (counter tracks per event, openable in a trace viewer).
// Payloads are decoded as the provider defines them: 1 bank (u8), 2 missed (u8), 3 latency (u64, us).
#pragma once

#include <kernel/EventTracing.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace devhost {

class TraceFile {
public:
    // Opens the files that have a path; nothing and `error` when one cannot be created.
    static std::unique_ptr<TraceFile> Create(const std::filesystem::path &csv, const std::filesystem::path &json,
                                             std::string &error);
    // Completes the JSON document and closes both files.
    ~TraceFile();
    TraceFile(const TraceFile &) = delete;
    TraceFile &operator=(const TraceFile &) = delete;

    // Called on the thread that writes the event (the device's DPC): appends to buffered files.
    void Write(const kernel::TraceEvent &event);
    uint64_t Events() const;

private:
    struct FileCloser {
        void operator()(std::FILE *file) const { std::fclose(file); }
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;

    TraceFile(File csv, File json);

    mutable std::mutex lock_;
    File csv_;
    File json_;
    uint64_t events_ = 0;
    double ticksPerMicrosecond_;
};

} // namespace devhost
