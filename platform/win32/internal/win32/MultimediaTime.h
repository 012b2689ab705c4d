// The multimedia timer's count for a reading of the monotonic clock.
#pragma once

#include <windef.h>

#include <chrono>

namespace win32 {

// Whole milliseconds of `sinceBoot`, modulo 2^32: the count wraps to 0 after about 49.7 days.
DWORD MultimediaTime(std::chrono::nanoseconds sinceBoot);

} // namespace win32
