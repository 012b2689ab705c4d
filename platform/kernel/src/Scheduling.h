// Real-time scheduling for the kernel's own threads: system threads and the timer thread run
// ahead of normal threads, as kernel threads do on the system. SCHED_FIFO stands in for that.
#pragma once

namespace kernel {

// SCHED_FIFO priorities of the kernel's threads; timer expiry (the clock DPC) comes first.
constexpr int kSystemThreadPriority = 10;
constexpr int kTimerThreadPriority = 20;

// Asks for SCHED_FIFO at `priority` for the calling thread. When the system refuses, the thread
// keeps normal scheduling and the refusal is noted once on stderr.
void PreferRealTimeScheduling(int priority);

} // namespace kernel
