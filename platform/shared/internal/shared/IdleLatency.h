// Keeping the processors out of deep idle states while a stream runs, as audio systems do: the
// first request of a process opens /dev/cpu_dma_latency and writes 0, which the system honours
// for as long as the file stays open; the last one to go closes it. A thread woken from deep
// idle takes longer to run (the README's benchmark section has the figures). The device host holds a request
// while a device streams; a benchmark holds one while it measures its floor.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace shared {

// One holder of the request. Creating and destroying it costs a system call at most; do it
// where a stream starts and stops, not per bank.
class IdleLatencyRequest {
public:
    IdleLatencyRequest()
    {
        State &state = Shared();
        std::lock_guard hold(state.lock);
        if (state.holders++ == 0) {
            state.error = Open(state.fd);
            if (state.error != 0 && !state.noticeGiven) {
                state.noticeGiven = true;
                std::fprintf(stderr,
                             "notice: %s cannot be held at 0 (%s); processors may enter deep idle states while "
                             "streaming and each wake-up takes longer. Run as root or give this user write "
                             "access to %s.\n",
                             kFile, std::strerror(state.error), kFile);
            }
        }
        error_ = state.error;
    }

    ~IdleLatencyRequest()
    {
        State &state = Shared();
        std::lock_guard hold(state.lock);
        if (--state.holders == 0 && state.fd >= 0) {
            ::close(state.fd);
            state.fd = -1;
        }
    }

    IdleLatencyRequest(const IdleLatencyRequest &) = delete;
    IdleLatencyRequest &operator=(const IdleLatencyRequest &) = delete;

    // Whether the system holds the latency at 0 now; when it does not, the errno of the attempt
    // (after one notice on stderr per process).
    bool Held() const { return error_ == 0; }
    int Error() const { return error_; }

private:
    static constexpr char kFile[] = "/dev/cpu_dma_latency";

    // The holders of a process share one open file.
    struct State {
        std::mutex lock;
        unsigned holders = 0;
        int fd = -1;
        int error = 0;
        bool noticeGiven = false;
    };

    static State &Shared()
    {
        static State state;
        return state;
    }

    // 0 with `fd` open and holding the request, else the errno.
    static int Open(int &fd)
    {
        fd = ::open(kFile, O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        const int32_t microseconds = 0;
        if (::write(fd, &microseconds, sizeof(microseconds)) != static_cast<ssize_t>(sizeof(microseconds))) {
            const int error = errno != 0 ? errno : EIO;
            ::close(fd);
            fd = -1;
            return error;
        }
        return 0;
    }

    int error_;
};

} // namespace shared
