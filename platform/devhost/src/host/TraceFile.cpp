#include "TraceFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace devhost {

namespace {

struct Decoded {
    const char *name;
    unsigned long long value;
};

Decoded Decode(const kernel::TraceEvent &event)
{
    const std::vector<UCHAR> &payload = event.payload;
    switch (event.descriptor.Id) {
    case 1: return {"bank", payload.size() == 1 ? payload[0] : 0ull};
    case 2: return {"missed", payload.size() == 1 ? payload[0] : 0ull};
    case 3: {
        unsigned long long latency = 0;
        if (payload.size() == sizeof(latency)) {
            std::memcpy(&latency, payload.data(), sizeof(latency));
        }
        return {"latency_us", latency};
    }
    default: return {"unknown", 0};
    }
}

} // namespace

std::unique_ptr<TraceFile> TraceFile::Create(const std::filesystem::path &csv, const std::filesystem::path &json,
                                             std::string &error)
{
    auto open = [&](const std::filesystem::path &path) -> File {
        if (path.empty()) {
            return nullptr;
        }
        File file(std::fopen(path.c_str(), "w"));
        if (file == nullptr) {
            error = "cannot create the trace file " + path.string() + ": " + std::strerror(errno);
        }
        return file;
    };
    File csvFile = open(csv);
    File jsonFile = open(json);
    if (!error.empty()) {
        return nullptr;
    }
    if (csvFile == nullptr && jsonFile == nullptr) {
        error = "a trace needs a CSV file, a JSON file or both";
        return nullptr;
    }
    return std::unique_ptr<TraceFile>(new TraceFile(std::move(csvFile), std::move(jsonFile)));
}

TraceFile::TraceFile(File csv, File json) : csv_(std::move(csv)), json_(std::move(json))
{
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    ticksPerMicrosecond_ = static_cast<double>(frequency.QuadPart) / 1e6;
    if (csv_) {
        std::fputs("id,event,timestamp_us,value\n", csv_.get());
    }
    if (json_) {
        std::fprintf(json_.get(),
                     "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n"
                     "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":%d,\"args\":{\"name\":"
                     "\"VexloThunderboltDriver\"}}",
                     ::getpid());
    }
}

TraceFile::~TraceFile()
{
    if (json_) {
        std::fputs("\n]}\n", json_.get());
    }
}

void TraceFile::Write(const kernel::TraceEvent &event)
{
    Decoded decoded = Decode(event);
    double timestamp = static_cast<double>(event.timestamp) / ticksPerMicrosecond_;
    std::lock_guard<std::mutex> hold(lock_);
    ++events_;
    if (csv_) {
        std::fprintf(csv_.get(), "%u,%s,%.3f,%llu\n", event.descriptor.Id, decoded.name, timestamp, decoded.value);
    }
    if (json_) {
        std::fprintf(json_.get(), ",\n{\"name\":\"%s\",\"ph\":\"C\",\"ts\":%.3f,\"pid\":%d,\"args\":{\"%s\":%llu}}",
                     decoded.name, timestamp, ::getpid(), decoded.name, decoded.value);
    }
}

uint64_t TraceFile::Events() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
}

} // namespace devhost
