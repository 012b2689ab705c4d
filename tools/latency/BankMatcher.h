// Which of the device's banks a wake-up of the streaming thread answers, from the device's
// timing page.
#pragma once

#include <hardware/TimingPage.h>

#include <cstdint>
#include <optional>

namespace latency {

struct MatchedBank {
    hardware::BankTiming bank;
    uint64_t unanswered; // banks of the page before this one that no wake-up answered
};

// A wake-up by the event of one parity answers the newest bank of that parity that the device
// had raised by the time the thread woke and that no earlier wake-up answered. Newest, because
// a late thread finds its two events set for several banks at once and serves the current
// half; raised by the wake-up, because the page may already show a bank whose interrupt came
// after it. Reading the page happens after the wake-up timestamp is taken, off the measured path.
class BankMatcher {
public:
    // `firstSequence`: the first page entry of the stream being measured.
    explicit BankMatcher(uint64_t firstSequence) : next_(firstSequence) {}

    // Nothing when no such bank is in the page: the event was set for a bank already answered.
    std::optional<MatchedBank> Find(const hardware::TimingPage &page, uint32_t parity, int64_t wokeNs);

    // The first entry that no wake-up answered yet.
    uint64_t Next() const { return next_; }

private:
    uint64_t next_;
};

} // namespace latency
