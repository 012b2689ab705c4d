// Real-time scheduling for the platform's time-critical threads (device clock, interrupts,
// timer expiry, system threads):
// SCHED_FIFO where the system allows it, normal scheduling with one notice where it does not.
#pragma once

namespace kernel {

// Priorities relative to each other: interrupts above everything, as a processor takes an
// interrupt whatever it runs. The device clock comes next: it plays hardware, which needs no
// processor, and above the interrupts a clock that woke late would go on to its next bank's
// transfer before the interrupt it just raised was served, so that the two came as one. The
// framework's timer expiry follows, system threads come after streaming.
enum class RealTimeClass { Interrupt = 80, DeviceClock = 75, Timer = 65, Streaming = 60, SystemThread = 50 };

// Asks for real-time scheduling of the calling thread; false (after a notice on stderr, once
// per process) when the system refuses.
bool PromoteCurrentThread(RealTimeClass priority, const char *threadName);

// Whether every promotion so far was granted.
bool RealTimeGranted();

// The processor that takes the devices' interrupts: of those this process may run on, the one
// the machine's own devices interrupt least (among equals the last), or -1 when the process may
// not choose. The interrupt threads run there, and so does a device's
// clock while its banks are long enough to leave room, so that a bank's hand-offs from clock to
// interrupt thread, and on to a client's streaming thread that runs there too, are context
// switches on one processor rather than wake-ups of another, which cost more and take the
// bank's data out of that processor's cache (the README's benchmark section has the figures).
int InterruptProcessor();

// A processor for work that must not crowd the interrupt processor: the next quietest among
// those this process may run on; -1 when there is none.
int SpareProcessor();

// Binds the calling thread to `processor`; false when it is negative or the system refuses,
// and the thread then runs wherever the scheduler puts it.
bool BindCurrentThread(int processor);

} // namespace kernel
