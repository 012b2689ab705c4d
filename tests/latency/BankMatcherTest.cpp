#include <BankMatcher.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using hardware::TimingPage;
using latency::BankMatcher;

// Banks one period of 1000 ns apart, each raised 100 ns after its deadline; the counter
// starts at `counter` + 1.
std::unique_ptr<TimingPage> PageWith(uint64_t banks, uint32_t counter = 0)
{
    auto page = std::make_unique<TimingPage>();
    page->StreamStarted(48000, 32);
    for (uint64_t bank = 1; bank <= banks; ++bank) {
        const int64_t deadline = static_cast<int64_t>(bank) * 1000;
        page->Record((counter + static_cast<uint32_t>(bank)) & 0xFF, 1, bank, deadline, deadline - 20, deadline - 5,
                     deadline + 100);
    }
    return page;
}

TEST(BankMatcher, AnOnTimeWakeUpAnswersTheBankItsEventWasSetFor)
{
    auto page = PageWith(4, 1); // counters 2, 3, 4, 5
    BankMatcher matcher(1);
    struct Wake {
        uint32_t parity;
        int64_t at;
        uint64_t bank;
    };
    for (const Wake &wake : {Wake{0, 1200, 1}, Wake{1, 2300, 2}, Wake{0, 3150, 3}, Wake{1, 4900, 4}}) {
        std::optional<latency::MatchedBank> match = matcher.Find(*page, wake.parity, wake.at);
        ASSERT_TRUE(match) << "bank " << wake.bank;
        EXPECT_EQ(match->bank.bankIndex, wake.bank);
        EXPECT_EQ(match->unanswered, 0u);
    }
    EXPECT_EQ(matcher.Next(), 5u);
}

TEST(BankMatcher, ALateWakeUpAnswersTheNewestBankOfItsParityAndCountsTheOnesPassedOver)
{
    auto page = PageWith(6); // counters 1..6
    BankMatcher matcher(1);
    ASSERT_TRUE(matcher.Find(*page, 1, 1200)); // bank 1
    // Woken by the even event after bank 5 was raised: banks 2 and 4 are even, 4 is the newest.
    std::optional<latency::MatchedBank> match = matcher.Find(*page, 0, 5300);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->bank.bankIndex, 4u);
    EXPECT_EQ(match->unanswered, 2u) << "banks 2 and 3";
    // The odd event set for bank 3 already: bank 5 is the odd one that is new.
    match = matcher.Find(*page, 1, 5400);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->bank.bankIndex, 5u);
    EXPECT_EQ(match->unanswered, 0u);
}

TEST(BankMatcher, BanksRaisedAfterTheWakeUpAreLeftForTheNextOne)
{
    auto page = PageWith(3); // counters 1, 2, 3; bank 3 raised at 3100
    BankMatcher matcher(1);
    std::optional<latency::MatchedBank> match = matcher.Find(*page, 1, 3050);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->bank.bankIndex, 1u) << "bank 3 was raised after this wake-up";
    match = matcher.Find(*page, 1, 3200);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->bank.bankIndex, 3u);
}

TEST(BankMatcher, AWakeUpForABankAlreadyAnsweredFindsNothing)
{
    auto page = PageWith(2);
    BankMatcher matcher(1);
    ASSERT_TRUE(matcher.Find(*page, 0, 2500)); // bank 2; bank 1 passed over
    EXPECT_FALSE(matcher.Find(*page, 1, 2600)) << "bank 1's event, answered by the wake-up for bank 2";
    EXPECT_FALSE(matcher.Find(*page, 0, 2700));
    EXPECT_EQ(matcher.Next(), 3u);
}

TEST(BankMatcher, StartsAtTheFirstEntryOfItsStream)
{
    auto page = PageWith(5);
    std::optional<latency::MatchedBank> match = BankMatcher(4).Find(*page, 1, 9000);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->bank.bankIndex, 5u);
    EXPECT_EQ(match->unanswered, 1u) << "bank 4 only; the banks before the stream do not count";
    EXPECT_FALSE(BankMatcher(6).Find(*page, 1, 9000));
}

} // namespace
