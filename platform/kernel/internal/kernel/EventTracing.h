// The consumer side of event tracing: a session enables providers by GUID at a level and
// keyword and receives each event they write, with its timestamp, descriptor and payload.
#pragma once

#include <evntprov.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace kernel {

struct TraceEvent {
    GUID provider;
    EVENT_DESCRIPTOR descriptor;
    LONGLONG timestamp;         // performance counter when written
    std::vector<UCHAR> payload; // the data items, concatenated
};

class TraceSession {
public:
    // Events go to the sink as they are written (on the writer's thread); without one they
    // are collected for Events().
    explicit TraceSession(std::function<void(const TraceEvent &)> sink = {});
    // Disables every provider this session enabled.
    ~TraceSession();
    TraceSession(const TraceSession &) = delete;
    TraceSession &operator=(const TraceSession &) = delete;

    void EnableProvider(const GUID &provider, UCHAR level, ULONGLONG matchAnyKeyword, ULONGLONG matchAllKeyword = 0);
    void DisableProvider(const GUID &provider);
    std::vector<TraceEvent> Events() const;

    void Deliver(const TraceEvent &event);

private:
    std::function<void(const TraceEvent &)> sink_;
    mutable std::mutex lock_;
    std::vector<TraceEvent> events_;
    std::vector<GUID> enabled_;
};

} // namespace kernel
