// The end of a process that meets a system result it cannot go on from.
#include "FailFast.h"

#include <gtest/gtest.h>

namespace {

TEST(FailFast, EndsTheProcessSayingWhatHappened)
{
    EXPECT_DEATH(devicelib::FailFast("the settings key's change notification could not be re-armed", 1009),
                 "fail-fast: the settings key's change notification could not be re-armed \\(error 1009\\); the "
                 "process cannot go on");
}

} // namespace
