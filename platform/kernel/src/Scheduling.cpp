#include "Scheduling.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace kernel {

void PreferRealTimeScheduling(int priority)
{
    static std::atomic<bool> refusalNoted{false};

    sched_param parameters{};
    parameters.sched_priority = priority;
    int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
    if (error != 0 && !refusalNoted.exchange(true)) {
        std::fprintf(stderr, "[kernel] notice: real-time scheduling refused (%s); kernel threads run at normal priority\n",
                     std::strerror(error));
    }
}

} // namespace kernel
