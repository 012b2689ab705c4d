// What a driver call owes the host once the driver object's lock is released: a host may call
// the driver again from inside any of its callbacks, and a modal message box stays up until the
// user closes it, so neither may run while the lock is held.
#pragma once

#include <asio.h>

#include <string>
#include <vector>

class HostNotices {
public:
    using MessageCallback = LONG (*)(LONG selector, LONG value, void *message, double *opt);
    using RateCallback = void (*)(ASIOSampleRate rate);

    // kAsioResetRequest through the host's asioMessage; nothing when the host gave none.
    void resetRequest(MessageCallback asioMessage) { resetRequest_ = asioMessage; }
    // The host's sampleRateDidChange with `rate`; nothing when the host gave none.
    void sampleRateDidChange(RateCallback callback, ASIOSampleRate rate)
    {
        rateChanged_ = callback;
        rate_ = rate;
    }
    // A modal message box on the calling thread; the call returns once the user has closed it.
    void messageBox(std::u16string text) { messages_.push_back(std::move(text)); }

    // Calls, and shows, what was noted; only with the lock released.
    void deliver() const noexcept;

private:
    MessageCallback resetRequest_ = nullptr;
    RateCallback rateChanged_ = nullptr;
    ASIOSampleRate rate_ = 0.0;
    std::vector<std::u16string> messages_;
};
