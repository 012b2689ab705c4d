#include "BankMatcher.h"

namespace latency {

std::optional<MatchedBank> BankMatcher::Find(const hardware::TimingPage &page, uint32_t parity, int64_t wokeNs)
{
    const uint64_t last = page.LastSequence();
    const uint64_t oldest = last >= hardware::TimingPage::kEntries ? last - hardware::TimingPage::kEntries + 1 : 1;
    for (uint64_t sequence = last; sequence >= next_ && sequence >= oldest && sequence != 0; --sequence) {
        hardware::BankTiming timing;
        if (!page.Read(sequence, timing)) {
            // Overwritten meanwhile, and every older one with it.
            break;
        }
        if (timing.raisedNs > wokeNs || (timing.counter & 1) != parity) {
            continue;
        }
        MatchedBank match{timing, sequence - next_};
        next_ = sequence + 1;
        return match;
    }
    return std::nullopt;
}

} // namespace latency
