#include <win32/Deadline.h>

#include <winbase.h>

namespace win32 {

namespace {

constexpr long kNanosecondsPerSecond = 1'000'000'000;

timespec Now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool Before(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

} // namespace

Deadline Deadline::After(DWORD milliseconds)
{
    Deadline deadline;
    if (milliseconds != INFINITE) {
        timespec at = Now();
        at.tv_sec += milliseconds / 1000;
        at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000;
        if (at.tv_nsec >= kNanosecondsPerSecond) {
            at.tv_sec += 1;
            at.tv_nsec -= kNanosecondsPerSecond;
        }
        deadline.at_ = at;
    }
    return deadline;
}

bool Deadline::Passed() const
{
    return at_ && !Before(Now(), *at_);
}

const timespec *Deadline::Left(timespec &left) const
{
    if (!at_) {
        return nullptr;
    }
    timespec now = Now();
    if (!Before(now, *at_)) {
        left = {0, 0};
        return &left;
    }
    left.tv_sec = at_->tv_sec - now.tv_sec;
    left.tv_nsec = at_->tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
        left.tv_sec -= 1;
        left.tv_nsec += kNanosecondsPerSecond;
    }
    return &left;
}

} // namespace win32
