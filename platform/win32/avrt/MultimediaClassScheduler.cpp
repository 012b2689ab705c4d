// The multimedia class scheduler. A thread that joins a task gets real-time scheduling
// (SCHED_FIFO, the platform's stand-in for the scheduler's boost) at the task's level, moves
// within the task's range with AvSetMmThreadPriority, and gets its previous scheduling back when
// it leaves. Where the system refuses real-time scheduling, joining fails as the system reports
// a missing privilege (after one notice per process) and the thread carries on as it was.
#include <win32/LastError.h>

#include <avrt.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace win32 {

namespace {

// The tasks the system ships, with the priority it gives each (1 to 8, 8 the highest).
// "Pro Audio" alone is of the high scheduling category: above every other task at any priority.
struct Task {
    std::u16string_view name;
    bool highCategory;
    int priority;
};

constexpr Task kTasks[] = {
    {u"Audio", false, 6},    {u"Capture", false, 5},  {u"Distribution", false, 4},   {u"Games", false, 2},
    {u"Playback", false, 3}, {u"Pro Audio", true, 1}, {u"Window Manager", false, 5},
};

// SCHED_FIFO levels. The high category's critical level is the one the platform gives streaming
// clients (60): under the device host's interrupts, device clock and timers, over its system
// threads (50). The medium category lies below those system threads, whatever its priority.
constexpr int kHighCategoryNormalLevel = 58;
constexpr int kMediumCategoryBase = 39;

int LevelOf(const Task &task, AVRT_PRIORITY priority)
{
    const int normal = task.highCategory ? kHighCategoryNormalLevel : kMediumCategoryBase + task.priority;
    return normal + static_cast<int>(priority);
}

char16_t FoldAscii(char16_t unit)
{
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

// Task names are registry key names: compared without regard to case.
const Task *FindTask(std::u16string_view name)
{
    for (const Task &task : kTasks) {
        if (std::equal(name.begin(), name.end(), task.name.begin(), task.name.end(),
                       [](char16_t a, char16_t b) { return FoldAscii(a) == FoldAscii(b); })) {
            return &task;
        }
    }
    return nullptr;
}

void NoticeRefusal(unsigned long long limit)
{
    static std::atomic<bool> given{false};
    if (!given.exchange(true)) {
        std::fprintf(stderr,
                     "notice: real-time scheduling refused (no CAP_SYS_NICE, RLIMIT_RTPRIO %llu); threads that join a "
                     "multimedia task run at normal priority. Grant CAP_SYS_NICE or raise RLIMIT_RTPRIO (an rtprio "
                     "line in /etc/security/limits.conf) for real-time audio.\n",
                     limit);
    }
}

// Gives `thread` SCHED_FIFO at `level`, or at the highest level RLIMIT_RTPRIO allows a thread
// without CAP_SYS_NICE. SCHED_RESET_ON_FORK: threads and processes it starts begin with normal
// scheduling, since the boost belongs to the thread that joined the task.
std::optional<DWORD> ApplyLevel(pid_t thread, int level)
{
    sched_param parameters{};
    parameters.sched_priority = level;
    if (::sched_setscheduler(thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &parameters) == 0) {
        return std::nullopt;
    }
    const int error = errno;
    if (error != EPERM) {
        return error == ESRCH ? ERROR_INVALID_HANDLE : ErrorFromErrno(error);
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_RTPRIO, &limit);
    if (limit.rlim_cur > 0 && limit.rlim_cur < static_cast<rlim_t>(level)) {
        parameters.sched_priority = static_cast<int>(limit.rlim_cur);
        if (::sched_setscheduler(thread, SCHED_FIFO | SCHED_RESET_ON_FORK, &parameters) == 0) {
            return std::nullopt;
        }
    }
    NoticeRefusal(static_cast<unsigned long long>(limit.rlim_cur));
    return ERROR_PRIVILEGE_NOT_HELD;
}

struct Scheduling {
    int policy; // as sched_getscheduler gives it, SCHED_RESET_ON_FORK included
    sched_param parameters;
};

std::optional<Scheduling> CurrentScheduling()
{
    Scheduling current{};
    current.policy = ::sched_getscheduler(0);
    if (current.policy < 0 || ::sched_getparam(0, &current.parameters) != 0) {
        return std::nullopt;
    }
    return current;
}

// Puts back what a thread had. A thread without CAP_SYS_NICE may not clear SCHED_RESET_ON_FORK
// once set; it then keeps the flag, which only affects what it starts.
bool Restore(pid_t thread, const Scheduling &previous)
{
    if (::sched_setscheduler(thread, previous.policy, &previous.parameters) == 0) {
        return true;
    }
    return errno == EPERM && (previous.policy & SCHED_RESET_ON_FORK) == 0 &&
           ::sched_setscheduler(thread, previous.policy | SCHED_RESET_ON_FORK, &previous.parameters) == 0;
}

struct Membership {
    pid_t thread;
    const Task *task;
    Scheduling previous;
};

// The threads in a task, by the handle each was given, and the task indices given out. Process
// state: never destroyed, so that threads ending during the process's exit still find it.
class Scheduler {
public:
    static Scheduler &Process()
    {
        static Scheduler &scheduler = *new Scheduler;
        return scheduler;
    }

    HANDLE Join(const Task &task, DWORD &taskIndex);
    BOOL SetPriority(HANDLE handle, AVRT_PRIORITY priority);
    BOOL Revert(HANDLE handle);
    // A thread that ends leaves its task: its handle is no longer valid, and its id, which the
    // system may give to a new thread, is no longer touched.
    void Forget(pid_t thread);

private:
    Scheduler() = default;

    std::map<uintptr_t, Membership>::iterator Find(HANDLE handle)
    {
        return members_.find(reinterpret_cast<uintptr_t>(handle));
    }

    std::mutex lock_;
    std::map<uintptr_t, Membership> members_;
    std::map<DWORD, const Task *> taskIndices_;
    // Handles are never reused, and lie apart from the handle table's small values.
    uintptr_t nextHandle_ = 0x4D4D0000;
    DWORD nextTaskIndex_ = 1;
};

// Made on a thread when it first joins a task; at the thread's end it takes the thread out.
class ThreadEnd {
public:
    void Watch() { thread_ = ::gettid(); }
    ~ThreadEnd()
    {
        if (thread_ != 0) {
            Scheduler::Process().Forget(thread_);
        }
    }

private:
    pid_t thread_ = 0;
};

thread_local ThreadEnd threadEnd;

HANDLE Scheduler::Join(const Task &task, DWORD &taskIndex)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (taskIndex != 0) {
        auto given = taskIndices_.find(taskIndex);
        if (given == taskIndices_.end() || given->second != &task) {
            return Fail(ERROR_INVALID_TASK_INDEX, HANDLE{nullptr});
        }
    }
    const pid_t thread = ::gettid();
    // A thread already in a task moves to this one; leaving still gives back what it had first.
    auto member = std::find_if(members_.begin(), members_.end(),
                               [thread](const auto &entry) { return entry.second.thread == thread; });
    std::optional<Scheduling> previous =
        member != members_.end() ? std::optional<Scheduling>(member->second.previous) : CurrentScheduling();
    if (!previous) {
        return Fail(ErrorFromErrno(errno), HANDLE{nullptr});
    }
    if (std::optional<DWORD> error = ApplyLevel(thread, LevelOf(task, AVRT_PRIORITY_NORMAL))) {
        return Fail(*error, HANDLE{nullptr});
    }
    if (taskIndex == 0) {
        taskIndex = nextTaskIndex_++;
        taskIndices_.emplace(taskIndex, &task);
    }
    threadEnd.Watch();
    if (member != members_.end()) {
        member->second.task = &task;
        return reinterpret_cast<HANDLE>(member->first);
    }
    const uintptr_t handle = nextHandle_;
    nextHandle_ += 4;
    members_.emplace(handle, Membership{thread, &task, *previous});
    return reinterpret_cast<HANDLE>(handle);
}

BOOL Scheduler::SetPriority(HANDLE handle, AVRT_PRIORITY priority)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto member = Find(handle);
    if (member == members_.end()) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (std::optional<DWORD> error = ApplyLevel(member->second.thread, LevelOf(*member->second.task, priority))) {
        return Fail(*error, FALSE);
    }
    return TRUE;
}

BOOL Scheduler::Revert(HANDLE handle)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto member = Find(handle);
    if (member == members_.end()) {
        return Fail(ERROR_INVALID_HANDLE, FALSE);
    }
    if (!Restore(member->second.thread, member->second.previous)) {
        return Fail(ErrorFromErrno(errno), FALSE);
    }
    members_.erase(member);
    return TRUE;
}

void Scheduler::Forget(pid_t thread)
{
    std::lock_guard<std::mutex> hold(lock_);
    std::erase_if(members_, [thread](const auto &entry) { return entry.second.thread == thread; });
}

} // namespace

} // namespace win32

extern "C" HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex)
{
    if (TaskName == nullptr || TaskIndex == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    }
    const win32::Task *task = win32::FindTask(TaskName);
    if (task == nullptr) {
        return win32::Fail(ERROR_INVALID_TASK_NAME, HANDLE{nullptr});
    }
    return win32::Scheduler::Process().Join(*task, *TaskIndex);
}

extern "C" BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority)
{
    if (Priority < AVRT_PRIORITY_VERYLOW || Priority > AVRT_PRIORITY_CRITICAL) {
        return win32::Fail(ERROR_INVALID_PARAMETER, FALSE);
    }
    return win32::Scheduler::Process().SetPriority(AvrtHandle, Priority);
}

extern "C" BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle)
{
    return win32::Scheduler::Process().Revert(AvrtHandle);
}
