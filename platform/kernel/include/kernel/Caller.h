// The process on whose behalf a request runs. Requests carry their caller, and code that runs
// in the caller's context (the caller-context hook, file callbacks) sees it as the current
// process, so process ids, handles and user buffers are the requester's own.
#pragma once

#include <ntddk.h>

namespace kernel {

class Caller {
public:
    virtual ~Caller() = default;

    virtual HANDLE ProcessId() const = 0;
};

// The process this kernel runs in, for requests issued in-process (tests, bring-up tools).
class LocalProcessCaller final : public Caller {
public:
    HANDLE ProcessId() const override;
};

// The system process: the context of framework worker threads (queue dispatch, timers).
Caller &SystemProcess();

// Runs a scope in a caller's context on the current thread, as the I/O manager does when it
// calls a driver on the requester's thread.
class CallerScope {
public:
    explicit CallerScope(Caller &caller);
    ~CallerScope();
    CallerScope(const CallerScope &) = delete;
    CallerScope &operator=(const CallerScope &) = delete;

private:
    Caller *previous_;
};

Caller &CurrentCaller();

} // namespace kernel
