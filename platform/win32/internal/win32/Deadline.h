// When a wait gives up, on CLOCK_MONOTONIC: a timeout in milliseconds from the moment the wait
// began, or never for INFINITE.
#pragma once

#include <windef.h>

#include <time.h>

#include <optional>

namespace win32 {

class Deadline {
public:
    // `milliseconds` from now; INFINITE: never.
    static Deadline After(DWORD milliseconds);

    bool Passed() const;
    // The time left, in the form ppoll takes: null for a deadline that never comes, zero once
    // it has passed. `left` holds the value the result points to.
    const timespec *Left(timespec &left) const;

private:
    Deadline() = default;

    std::optional<timespec> at_;
};

} // namespace win32
