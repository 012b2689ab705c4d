// Real-time scheduling for the benchmark's own threads (the streaming thread and the floor).
#pragma once

#include <string>

namespace latency {

// The priorities the device host uses: its interrupt threads, its clock thread, and a streaming
// client's thread.
constexpr int kInterruptPriority = 80;
constexpr int kClockPriority = 75;
constexpr int kStreamingPriority = 60;

// SCHED_FIFO at `priority` for the calling thread; false with the reason when refused.
bool PromoteThisThread(int priority, const char *name, std::string &refusal);

// Binds the calling thread to one processor; false when the system refuses.
bool BindThisThread(int processor);

} // namespace latency
