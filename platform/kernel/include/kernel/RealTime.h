// Real-time scheduling for the platform's time-critical threads (device clock, interrupts,
// timer expiry, system threads):
// SCHED_FIFO where the system allows it, normal scheduling with one notice where it does not.
#pragma once

namespace kernel {

// Priorities relative to each other: the device clock above interrupts above the rest; the
// framework's timer expiry comes right after interrupts, system threads after streaming.
enum class RealTimeClass { DeviceClock = 80, Interrupt = 70, Timer = 65, Streaming = 60, SystemThread = 50 };

// Asks for real-time scheduling of the calling thread; false (after a notice on stderr, once
// per process) when the system refuses.
bool PromoteCurrentThread(RealTimeClass priority, const char *threadName);

// Whether every promotion so far was granted.
bool RealTimeGranted();

} // namespace kernel
