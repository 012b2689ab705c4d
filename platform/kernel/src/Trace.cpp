#include <kernel/TraceRecorder.h>
#include <wpp.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace kernel {

namespace {

constexpr size_t kRecorderCapacity = 512;

struct Recorder {
    std::mutex lock;
    std::deque<std::string> messages;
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
    return {recorder.messages.begin(), recorder.messages.end()};
}

} // namespace kernel

extern "C" void WppTraceMessage(UCHAR Level, ULONG, const char *Function, const char *Format, ...)
{
    char text[512];
    va_list args;
    va_start(args, Format);
    std::vsnprintf(text, sizeof(text), Format, args);
    va_end(args);

    kernel::Recorder &recorder = kernel::TheRecorder();
    std::string line = std::string(Function) + ": " + text;
    if (Level <= recorder.echoLevel) {
        std::fprintf(stderr, "[driver] %s\n", line.c_str());
    }
    std::lock_guard lock(recorder.lock);
    if (recorder.messages.size() == kernel::kRecorderCapacity) {
        recorder.messages.pop_front();
    }
    recorder.messages.push_back(std::move(line));
}

extern "C" void WppInitTracing(PDRIVER_OBJECT, PCUNICODE_STRING)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, 0, "software tracing started");
}

extern "C" void WppCleanup(PDRIVER_OBJECT)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, 0, "software tracing stopped");
}
