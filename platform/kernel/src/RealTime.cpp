#include <kernel/RealTime.h>

#include <shared/DeviceInterrupts.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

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

namespace {

// The processors this process started with, those the machine's devices interrupt least first
// (among equals the highest first), taken once so that every thread agrees on them.
const std::vector<int> &AllowedProcessors()
{
    static const std::vector<int> processors = [] {
        std::vector<int> allowed;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) == 0) {
            for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
                if (CPU_ISSET(cpu, &set)) {
                    allowed.push_back(cpu);
                }
            }
        }
        return shared::QuietestFirst(std::move(allowed), shared::DeviceInterrupts());
    }();
    return processors;
}

} // namespace

int InterruptProcessor()
{
    return AllowedProcessors().empty() ? -1 : AllowedProcessors()[0];
}

int SpareProcessor()
{
    return AllowedProcessors().size() < 2 ? -1 : AllowedProcessors()[1];
}

bool BindCurrentThread(int processor)
{
    if (processor < 0) {
        return false;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    return pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
}

} // namespace kernel
