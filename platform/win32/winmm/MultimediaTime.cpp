// The multimedia timer: milliseconds since the system started, on the monotonic clock.
#include <win32/MultimediaTime.h>

#include <timeapi.h>

#include <time.h>

namespace win32 {

DWORD MultimediaTime(std::chrono::nanoseconds sinceBoot)
{
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(sinceBoot);
    return static_cast<DWORD>(static_cast<uint64_t>(milliseconds.count()));
}

} // namespace win32

extern "C" DWORD WINAPI timeGetTime(void)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return win32::MultimediaTime(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}
