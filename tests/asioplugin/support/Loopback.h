// The host's side of a stream in loopback: every output half it plays carries a pattern of its
// own (the switch, the channel and the frame in each sample, as a valid sample of the format),
// and every input half that comes back must be one of them, bit for bit, on its own channel.
#pragma once

#include <AudioFormat.h>

#include <asio.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

namespace asioplugin::test {

class LoopbackCheck {
public:
    // `infos` as createBuffers filled them; they must outlive the check.
    LoopbackCheck(const std::vector<ASIOBufferInfo> &infos, int frames, SampleFormat format);

    // On the streaming thread, inside the buffer switch for half `index`.
    void OnSwitch(LONG index);

    // Switches at which every input half carried a whole pattern.
    int VerifiedSwitches() const { return verified_.load(); }
    // The first input half that was neither silent nor a whole pattern; empty if none was.
    std::string Mismatch() const;

private:
    uint32_t Sample(uint32_t code) const;
    // The pattern code a sample carries, if it is a sample Sample makes.
    bool Decode(uint32_t bits, uint32_t &code) const;
    bool Check(const uint32_t *half, uint32_t channel);
    void Report(uint32_t channel, uint32_t frame, uint32_t bits);

    std::vector<const ASIOBufferInfo *> inputs_;
    std::vector<const ASIOBufferInfo *> outputs_;
    const uint32_t frames_;
    const SampleFormat format_;
    uint32_t switches_ = 0; // the streaming thread's
    std::atomic<int> verified_{0};
    std::atomic<bool> claimed_{false};
    std::atomic<bool> reported_{false};
    std::array<char, 160> mismatch_{};
};

} // namespace asioplugin::test
