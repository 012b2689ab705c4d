// Events in one process: their state through sets, resets and satisfied waits, both ways of
// creating them, and the refusals.
#include "OwnedHandle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum class Step { Set, Reset, Wait };

struct StateCase {
    const char *name;
    bool manualReset;
    bool initialState;
    std::vector<Step> steps;
    std::vector<DWORD> waits; // what each Wait step (timeout 0) returns, in order
};

const StateCase kStateCases[] = {
    {"AutoInitiallySetIsConsumedByOneWait", false, true, {Step::Wait, Step::Wait}, {WAIT_OBJECT_0, WAIT_TIMEOUT}},
    {"AutoInitiallyClear", false, false, {Step::Wait}, {WAIT_TIMEOUT}},
    {"AutoSetTwiceReleasesOneWait",
     false,
     false,
     {Step::Set, Step::Set, Step::Wait, Step::Wait},
     {WAIT_OBJECT_0, WAIT_TIMEOUT}},
    {"AutoSetThenReset", false, false, {Step::Set, Step::Reset, Step::Wait}, {WAIT_TIMEOUT}},
    {"AutoSignalledAgainAfterItsWait",
     false,
     true,
     {Step::Wait, Step::Set, Step::Wait},
     {WAIT_OBJECT_0, WAIT_OBJECT_0}},
    {"ManualInitiallySetStaysSet", true, true, {Step::Wait, Step::Wait}, {WAIT_OBJECT_0, WAIT_OBJECT_0}},
    {"ManualInitiallyClear", true, false, {Step::Wait}, {WAIT_TIMEOUT}},
    {"ManualSetTwiceResetOnce", true, false, {Step::Set, Step::Set, Step::Reset, Step::Wait}, {WAIT_TIMEOUT}},
    {"ManualResetThenSet", true, true, {Step::Reset, Step::Wait, Step::Set, Step::Wait}, {WAIT_TIMEOUT, WAIT_OBJECT_0}},
};

void PrintTo(const StateCase &state, std::ostream *out)
{
    *out << state.name;
}

enum class Creation { CreateEventW, CreateEventExW };

class EventState : public ::testing::TestWithParam<std::tuple<StateCase, Creation>> {};

OwnedHandle Create(Creation creation, bool manualReset, bool initialState)
{
    if (creation == Creation::CreateEventW) {
        return NewEvent(manualReset, initialState);
    }
    DWORD flags = (manualReset ? CREATE_EVENT_MANUAL_RESET : 0) | (initialState ? CREATE_EVENT_INITIAL_SET : 0);
    return OwnedHandle(CreateEventExW(nullptr, nullptr, flags, EVENT_ALL_ACCESS));
}

TEST_P(EventState, FollowsItsSetsResetsAndWaits)
{
    const auto &[state, creation] = GetParam();
    OwnedHandle event = Create(creation, state.manualReset, state.initialState);
    ASSERT_TRUE(event) << GetLastError();
    std::vector<DWORD> waits;
    for (Step step : state.steps) {
        switch (step) {
        case Step::Set: ASSERT_TRUE(SetEvent(event.get())); break;
        case Step::Reset: ASSERT_TRUE(ResetEvent(event.get())); break;
        case Step::Wait: waits.push_back(WaitForSingleObject(event.get(), 0)); break;
        }
    }
    EXPECT_EQ(waits, state.waits);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventState,
                         ::testing::Combine(::testing::ValuesIn(kStateCases),
                                            ::testing::Values(Creation::CreateEventW, Creation::CreateEventExW)),
                         [](const auto &param) {
                             return std::string(std::get<0>(param.param).name) +
                                    (std::get<1>(param.param) == Creation::CreateEventW ? "_W" : "_ExW");
                         });

TEST(Events, ANewEventClearsTheLastError)
{
    SetLastError(ERROR_INVALID_DATA);
    OwnedHandle event = NewEvent(false, false);
    ASSERT_TRUE(event);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

TEST(Events, AnEmptyNameMakesAnEventWithoutAName)
{
    OwnedHandle event(CreateEventW(nullptr, TRUE, TRUE, u""));
    ASSERT_TRUE(event) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

TEST(Events, OpeningNeedsAName)
{
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Events, CreateEventExRefusesUnknownFlags)
{
    EXPECT_EQ(CreateEventExW(nullptr, nullptr, 0x4, EVENT_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The handle's access decides what may be done with it; generic rights map to the event's own.
TEST(Events, CheckTheAccessOfTheirHandle)
{
    struct Case {
        const char *name;
        DWORD access;
        bool canSet;
        bool canWait;
    };
    const Case cases[] = {
        {"modify only", EVENT_MODIFY_STATE, true, false}, {"synchronize only", SYNCHRONIZE, false, true},
        {"generic write", GENERIC_WRITE, true, false},    {"generic execute", GENERIC_EXECUTE, false, true},
        {"generic all", GENERIC_ALL, true, true},         {"none", 0, false, false},
    };
    for (const Case &access : cases) {
        SCOPED_TRACE(access.name);
        OwnedHandle event(
            CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET, access.access));
        ASSERT_TRUE(event);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(SetEvent(event.get()) != FALSE, access.canSet);
        EXPECT_EQ(ResetEvent(event.get()) != FALSE, access.canSet);
        if (!access.canSet) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
        DWORD wait = WaitForSingleObject(event.get(), 0);
        if (access.canWait) {
            EXPECT_EQ(wait, access.canSet ? WAIT_TIMEOUT : WAIT_OBJECT_0);
        } else {
            EXPECT_EQ(wait, WAIT_FAILED);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
    }
}

TEST(Events, SetAndResetRefuseWhatIsNoEvent)
{
    OwnedHandle closed = NewEvent(false, false);
    HANDLE stale = closed.get();
    ASSERT_TRUE(CloseHandle(closed.release()));
    for (HANDLE handle : {HANDLE{nullptr}, INVALID_HANDLE_VALUE, stale, reinterpret_cast<HANDLE>(0x7FFFFFF0)}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(SetEvent(handle));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(ResetEvent(handle));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

} // namespace
