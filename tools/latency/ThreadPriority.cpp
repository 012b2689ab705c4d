#include "ThreadPriority.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>

namespace latency {

bool PromoteThisThread(int priority, const char *name, std::string &refusal)
{
    pthread_setname_np(pthread_self(), name);
    sched_param parameters{};
    parameters.sched_priority = priority;
    int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
    if (error != 0) {
        refusal = std::string(std::strerror(error)) + "; raise RLIMIT_RTPRIO or run with CAP_SYS_NICE";
        return false;
    }
    return true;
}

bool BindThisThread(int processor)
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    return pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
}

} // namespace latency
