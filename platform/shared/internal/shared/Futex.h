// Sleeping on a 32-bit word until another thread changes it, without spinning first: a futex
// on the word of a std::atomic<uint32_t>, with an optional absolute CLOCK_MONOTONIC deadline.
// The time-critical threads wait here rather than in std::atomic::wait, whose spin and yields
// delay the thread that the waiter has just woken on the same processor.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace shared {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is a plain 32-bit word");

// Sleeps while `word` holds `expected`, until woken or `deadline` (null: none) passes. False only
// when the deadline passed; every other return asks the caller to look at the word again.
inline bool FutexWait(std::atomic<uint32_t> &word, uint32_t expected, const timespec *deadline)
{
    long result = ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                            expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return result == 0 || errno != ETIMEDOUT;
}

inline void FutexWake(std::atomic<uint32_t> &word, int count = INT_MAX)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr,
              0);
}

} // namespace shared
