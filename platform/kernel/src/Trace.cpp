#include <kernel/TraceRecorder.h>
#include <wpp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kernel {

namespace {

// A fixed ring of fixed-size lines, so tracing from the streaming path never allocates.
constexpr size_t kRecorderCapacity = 512;
constexpr size_t kLineLength = 256;

struct Recorder {
    std::mutex lock;
    std::array<std::array<char, kLineLength>, kRecorderCapacity> lines{};
    size_t next = 0;
    size_t count = 0;
    int echoLevel = [] {
        const char *level = std::getenv("VEXLO_KERNEL_TRACE");
        return level != nullptr ? std::atoi(level) : 0;
    }();
};

Recorder &TheRecorder()
{
    static Recorder recorder;
    return recorder;
}

} // namespace

std::vector<std::string> RecentTraceMessages()
{
    Recorder &recorder = TheRecorder();
    std::lock_guard lock(recorder.lock);
    std::vector<std::string> messages;
    size_t first = (recorder.next + kRecorderCapacity - recorder.count) % kRecorderCapacity;
    for (size_t i = 0; i < recorder.count; ++i) {
        messages.emplace_back(recorder.lines[(first + i) % kRecorderCapacity].data());
    }
    return messages;
}

} // namespace kernel

extern "C" void WppTraceMessage(UCHAR Level, ULONG, const char *Function, const char *Format, ...)
{
    char text[kernel::kLineLength];
    int prefix = std::snprintf(text, sizeof(text), "%s: ", Function);
    if (prefix < 0 || static_cast<size_t>(prefix) >= sizeof(text)) {
        prefix = 0;
    }
    va_list args;
    va_start(args, Format);
    std::vsnprintf(text + prefix, sizeof(text) - prefix, Format, args);
    va_end(args);

    kernel::Recorder &recorder = kernel::TheRecorder();
    if (Level <= recorder.echoLevel) {
        std::fprintf(stderr, "[driver] %s\n", text);
    }
    std::lock_guard lock(recorder.lock);
    std::snprintf(recorder.lines[recorder.next].data(), kernel::kLineLength, "%s", text);
    recorder.next = (recorder.next + 1) % kernel::kRecorderCapacity;
    if (recorder.count < kernel::kRecorderCapacity) {
        ++recorder.count;
    }
}

extern "C" void WppInitTracing(PDRIVER_OBJECT, PCUNICODE_STRING)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, 0, "software tracing started");
}

extern "C" void WppCleanup(PDRIVER_OBJECT)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, 0, "software tracing stopped");
}
