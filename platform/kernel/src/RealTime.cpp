#include <kernel/RealTime.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace kernel {

namespace {

std::atomic<bool> refused{false};
std::atomic<bool> noticeGiven{false};

} // namespace

bool PromoteCurrentThread(RealTimeClass priority, const char *threadName)
{
    pthread_setname_np(pthread_self(), threadName);
    sched_param parameters{};
    parameters.sched_priority = static_cast<int>(priority);
    int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
    if (error == 0) {
        return true;
    }
    refused.store(true);
    if (!noticeGiven.exchange(true)) {
        std::fprintf(stderr,
                     "notice: real-time scheduling refused (%s); time-critical threads run at normal priority. "
                     "Raise RLIMIT_RTPRIO or run with CAP_SYS_NICE for real-time behaviour.\n",
                     std::strerror(error));
    }
    return false;
}

bool RealTimeGranted()
{
    return !refused.load();
}

} // namespace kernel
