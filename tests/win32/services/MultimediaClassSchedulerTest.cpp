// The multimedia class scheduler on real scheduling: the levels a task gives, what leaving it
// gives back, the task names and indices, and the refusal where the system grants no real-time
// scheduling (in a child that has given up its privileges).
#include "ChildProcess.h"

#include <avrt.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Scheduling {
    int policy; // without SCHED_RESET_ON_FORK
    int level;
    int nice;
};

Scheduling Current()
{
    sched_param parameters{};
    sched_getparam(0, &parameters);
    return {sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, parameters.sched_priority,
            getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))};
}

// Whether this process may use real-time scheduling at all (the tests run as root).
bool RealTimeAllowed()
{
    bool allowed = false;
    std::thread([&] {
        sched_param parameters{};
        parameters.sched_priority = 1;
        allowed = sched_setscheduler(0, SCHED_FIFO, &parameters) == 0;
    }).join();
    return allowed;
}

// Runs `body` on a thread of its own, so that each case starts from normal scheduling.
template <typename Body>
void OnNewThread(Body body)
{
    std::thread(body).join();
}

class Scheduler : public testing::Test {
protected:
    void SetUp() override
    {
        if (!RealTimeAllowed()) {
            GTEST_SKIP() << "this process may not use real-time scheduling (no CAP_SYS_NICE, RLIMIT_RTPRIO 0)";
        }
    }
};

TEST_F(Scheduler, ProAudioGivesRealTimeSchedulingThatEachPriorityRaisesAndLeavingGivesBack)
{
    OnNewThread([] {
        ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 3), 0);
        DWORD index = 0;
        HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
        ASSERT_NE(task, nullptr) << GetLastError();
        EXPECT_NE(index, 0u);
        EXPECT_EQ(Current().policy, SCHED_FIFO);

        std::vector<int> levels;
        for (AVRT_PRIORITY priority : {AVRT_PRIORITY_VERYLOW, AVRT_PRIORITY_LOW, AVRT_PRIORITY_NORMAL,
                                       AVRT_PRIORITY_HIGH, AVRT_PRIORITY_CRITICAL}) {
            ASSERT_TRUE(AvSetMmThreadPriority(task, priority)) << GetLastError();
            EXPECT_EQ(Current().policy, SCHED_FIFO);
            levels.push_back(Current().level);
        }
        for (size_t step = 1; step < levels.size(); ++step) {
            EXPECT_GT(levels[step], levels[step - 1]) << "each priority above the one before";
        }

        ASSERT_TRUE(AvRevertMmThreadCharacteristics(task)) << GetLastError();
        const Scheduling after = Current();
        EXPECT_EQ(after.policy, SCHED_OTHER);
        EXPECT_EQ(after.level, 0);
        EXPECT_EQ(after.nice, 3) << "the thread's own niceness comes back";

        EXPECT_FALSE(AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH)) << "the handle ends with the task";
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(AvRevertMmThreadCharacteristics(task));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    });
}

int LevelIn(const char16_t *name, AVRT_PRIORITY priority)
{
    int level = -1;
    OnNewThread([&] {
        DWORD index = 0;
        HANDLE task = AvSetMmThreadCharacteristicsW(name, &index);
        ASSERT_NE(task, nullptr) << GetLastError();
        ASSERT_TRUE(AvSetMmThreadPriority(task, priority));
        level = Current().level;
        ASSERT_TRUE(AvRevertMmThreadCharacteristics(task));
    });
    return level;
}

TEST_F(Scheduler, ProAudioAtItsLowestOutranksEveryOtherTaskAtItsHighest)
{
    const int proAudio = LevelIn(u"Pro Audio", AVRT_PRIORITY_VERYLOW);
    for (const char16_t *other : {u"Audio", u"Capture", u"Distribution", u"Games", u"Playback", u"Window Manager"}) {
        const int level = LevelIn(other, AVRT_PRIORITY_CRITICAL);
        EXPECT_GT(level, 0);
        EXPECT_GT(proAudio, level);
    }
    EXPECT_GT(LevelIn(u"Audio", AVRT_PRIORITY_NORMAL), LevelIn(u"Games", AVRT_PRIORITY_NORMAL))
        << "the system gives audio a higher priority than games";
}

TEST_F(Scheduler, WhatARealTimeThreadStartsBeginsWithNormalScheduling)
{
    OnNewThread([] {
        DWORD index = 0;
        HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
        ASSERT_NE(task, nullptr);
        int startedPolicy = -1;
        std::thread([&] { startedPolicy = Current().policy; }).join();
        EXPECT_EQ(startedPolicy, SCHED_OTHER);
        EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
    });
}

TEST_F(Scheduler, AThreadThatEndsInATaskLeavesIt)
{
    HANDLE task = nullptr;
    OnNewThread([&] {
        DWORD index = 0;
        task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
    });
    ASSERT_NE(task, nullptr);
    EXPECT_FALSE(AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL)) << "its id may belong to another thread by now";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Scheduler, ATaskIndexIsSharedByTheThreadsOfOneTask)
{
    DWORD index = 0;
    OnNewThread([&] {
        HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
        ASSERT_NE(task, nullptr);
        EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
    });
    ASSERT_NE(index, 0u);
    OnNewThread([&] {
        DWORD same = index;
        HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &same);
        ASSERT_NE(task, nullptr) << GetLastError();
        EXPECT_EQ(same, index);
        EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));

        DWORD other = index;
        EXPECT_EQ(AvSetMmThreadCharacteristicsW(u"Audio", &other), nullptr) << "the index of another task";
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_TASK_INDEX));
        DWORD unknown = index + 1000;
        EXPECT_EQ(AvSetMmThreadCharacteristicsW(u"Pro Audio", &unknown), nullptr) << "an index never given out";
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_TASK_INDEX));
        EXPECT_EQ(Current().policy, SCHED_OTHER);
    });
}

struct NameCase {
    const char *name;
    const char16_t *task;
    bool known;
};

class TaskNames : public Scheduler, public testing::WithParamInterface<NameCase> {};

TEST_P(TaskNames, AreTheSystemsTasksWithoutRegardToCase)
{
    const NameCase &c = GetParam();
    OnNewThread([&] {
        DWORD index = 0;
        SetLastError(ERROR_SUCCESS);
        HANDLE task = AvSetMmThreadCharacteristicsW(c.task, &index);
        if (c.known) {
            ASSERT_NE(task, nullptr) << GetLastError();
            EXPECT_EQ(Current().policy, SCHED_FIFO);
            EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
        } else {
            EXPECT_EQ(task, nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_TASK_NAME));
            EXPECT_EQ(index, 0u);
            EXPECT_EQ(Current().policy, SCHED_OTHER);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TaskNames,
    testing::Values(NameCase{"ProAudio", u"Pro Audio", true}, NameCase{"LowerCase", u"pro audio", true},
                    NameCase{"UpperCase", u"PRO AUDIO", true}, NameCase{"Audio", u"Audio", true},
                    NameCase{"Capture", u"Capture", true}, NameCase{"Distribution", u"Distribution", true},
                    NameCase{"Games", u"Games", true}, NameCase{"Playback", u"Playback", true},
                    NameCase{"WindowManager", u"Window Manager", true}, NameCase{"NoSpace", u"ProAudio", false},
                    NameCase{"TrailingSpace", u"Pro Audio ", false}, NameCase{"Empty", u"", false},
                    NameCase{"NotShipped", u"Low Latency", false}, NameCase{"NotAscii", u"Pro Äudio", false}),
    [](const testing::TestParamInfo<NameCase> &param) { return std::string(param.param.name); });

TEST(SchedulerArguments, AreChecked)
{
    DWORD index = 0;
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(nullptr, &index), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(u"Pro Audio", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    EXPECT_FALSE(AvSetMmThreadPriority(reinterpret_cast<HANDLE>(0x1234), AVRT_PRIORITY_NORMAL));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(AvSetMmThreadPriority(nullptr, static_cast<AVRT_PRIORITY>(3)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(AvSetMmThreadPriority(nullptr, static_cast<AVRT_PRIORITY>(-3)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(AvRevertMmThreadCharacteristics(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// In the child: the real-time limit given, then an ordinary user's identity, which holds no
// capability.
std::string DropPrivileges(rlim_t realTimeLimit)
{
    const rlimit limit{realTimeLimit, realTimeLimit};
    if (setrlimit(RLIMIT_RTPRIO, &limit) != 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
        setuid(65534) != 0) {
        return "could not give up the privileges";
    }
    return {};
}

std::string Expect(bool holds, const std::string &what)
{
    return holds ? std::string() : what + "; ";
}

TEST(SchedulerRefused, JoiningFailsAsAMissingPrivilegeAndTheThreadCarriesOnAsItWas)
{
    if (getuid() != 0) {
        GTEST_SKIP() << "giving up privileges needs a test run as root";
    }
    ChildOutcome outcome = RunInChild([] {
        std::string failures = DropPrivileges(0);
        if (!failures.empty()) {
            return failures;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            DWORD index = 0;
            SetLastError(ERROR_SUCCESS);
            HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
            failures += Expect(task == nullptr, "joined without the privilege");
            failures += Expect(GetLastError() == ERROR_PRIVILEGE_NOT_HELD,
                               "last error " + std::to_string(GetLastError()) + ", not ERROR_PRIVILEGE_NOT_HELD");
            failures += Expect(index == 0, "a task index given out");
            failures += Expect(Current().policy == SCHED_OTHER, "scheduling changed");
        }
        return failures;
    });
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.failures, "");
    EXPECT_EQ(outcome.exitStatus, 0);
    // One notice, however many threads are refused, that says what to do.
    EXPECT_NE(outcome.errors.find("RLIMIT_RTPRIO"), std::string::npos) << outcome.errors;
    EXPECT_NE(outcome.errors.find("CAP_SYS_NICE"), std::string::npos) << outcome.errors;
    EXPECT_EQ(outcome.errors.find("notice:"), outcome.errors.rfind("notice:")) << outcome.errors;
}

TEST(SchedulerRefused, ALowRealTimeLimitGivesTheHighestLevelItAllows)
{
    if (getuid() != 0) {
        GTEST_SKIP() << "giving up privileges needs a test run as root";
    }
    rlimit limit{};
    getrlimit(RLIMIT_RTPRIO, &limit);
    const bool canRaise = limit.rlim_max >= 20 || RunInChild([] {
                                                      const rlimit raised{20, 20};
                                                      return setrlimit(RLIMIT_RTPRIO, &raised) == 0 ? "" : "no";
                                                  }).failures.empty();
    if (!canRaise) {
        GTEST_SKIP() << "RLIMIT_RTPRIO's hard limit is " << limit.rlim_max
                     << " and may not be raised here (no CAP_SYS_RESOURCE)";
    }
    ChildOutcome outcome = RunInChild([] {
        std::string failures = DropPrivileges(20);
        if (!failures.empty()) {
            return failures;
        }
        DWORD index = 0;
        HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
        if (task == nullptr) {
            return "refused under RLIMIT_RTPRIO 20, error " + std::to_string(GetLastError());
        }
        failures += Expect(Current().policy == SCHED_FIFO && Current().level == 20, "not at level 20");
        failures += Expect(AvSetMmThreadPriority(task, AVRT_PRIORITY_CRITICAL) != FALSE, "critical refused");
        failures += Expect(Current().level == 20, "above the limit");
        failures += Expect(AvRevertMmThreadCharacteristics(task) != FALSE, "could not leave the task");
        failures += Expect(Current().policy == SCHED_OTHER, "real-time after leaving");
        return failures;
    });
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.failures, "");
    EXPECT_EQ(outcome.errors, "") << "nothing was refused";
}

} // namespace
