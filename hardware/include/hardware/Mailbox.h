// The device's message mailbox in region 0 and the controller behind it.
//
// Host to device (inbound). KRM_MBOX_TX_SPACE reads the free words of the inbound FIFO in bits
// 0-9 (the FIFO holds 1023 words). The host writes a message into the KRM_MBOX_DATA window from
// the window's first word on, in ascending order, with stores of 4 to 32 bytes. A store to the
// first word begins a message; the length in bytes that word carries (bits 16-31, header
// included) gives the message's words: ceil(length / 4). There is no doorbell: the device takes
// the message the moment its last word is written and moves it into the FIFO, where it holds
// that many words until the controller has drained it, at a configurable rate (at once unless
// told otherwise). A message the FIFO has no room for is lost and counted as an overflow. A
// store out of order or narrower than a word, a new first word before the message is complete,
// or a length outside 16..2048 bytes drops the message as malformed (counted once; its further
// stores are discarded until the next first word). Words written past a message's length in
// its last store are ignored, and so are later stores that continue it.
//
// Device to host (outbound). KRM_MBOX_RX_STATUS reads 0 while nothing waits; otherwise bits 0-9
// hold the number of messages waiting (1..63), bits 10-15 the tag of the oldest (1..63) and bits
// 16-25 its length in words. The window reads that message's words, 0 past its end. Writing the
// tag to KRM_MBOX_RX_STATUS releases the message and the next one shows; any other value written
// there is ignored and counted as a stray release. Reads and writes of the window are separate
// paths: an outbound message does not change what the host writes, nor the other way round.
//
// The controller checks every message it drains: the wrap-around sum of its words must be zero,
// otherwise it counts a bad checksum and ignores the message. An open-connection message (type
// 1, word 1 bits 0-2) is answered by a message of type 2 (accepted) or 3 (refused) for the same
// connection id, or not at all, as the policy for that id says; a close (type 0) ends the
// connection. Other messages are kept for inspection. Tests and tools make the controller send
// broadcasts and connection messages, and announce messages of a malformed length.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace hardware {

enum class ConnectionPolicy { Accept, Refuse, Ignore };

class Mailbox {
public:
    static constexpr uint32_t kFifoWords = 1023;
    static constexpr uint32_t kDrainAtOnce = UINT32_MAX;
    static constexpr size_t kMaxOutbound = 63;
    static constexpr uint16_t kBroadcast = 0xFFFF;

    struct Counters {
        uint64_t taken = 0; // messages moved into the FIFO
        uint64_t badChecksums = 0;
        uint64_t malformed = 0;
        uint64_t overflows = 0;
        uint64_t strayReleases = 0;
    };

    // An outbound message the host released, and how much of it the host read first.
    struct Release {
        uint8_t tag;
        uint32_t announcedWords;
        uint32_t wordsRead;
    };

    // Whether a region-0 access of `width` bytes at `offset` reaches the mailbox.
    static bool Decodes(uint32_t offset, uint32_t width);
    void Read(uint32_t offset, void *value, uint32_t width);
    void Write(uint32_t offset, const void *value, uint32_t width);

    // The inbound FIFO.
    void SetDrainRate(uint32_t wordsPerSecond);
    // Occupies every free word with traffic of the device's own, which drains like messages.
    void FillInbound();
    uint32_t FreeWords();

    // The controller.
    void SetDefaultPolicy(ConnectionPolicy policy);
    void SetPolicy(uint16_t connectionId, ConnectionPolicy policy);
    // The messages the controller accepted, in the order it drained them.
    std::vector<std::vector<uint32_t>> Received();
    std::set<uint16_t> OpenConnections();
    Counters Count();

    // Queues an outbound message and returns its tag, or 0 when 63 are waiting already.
    uint8_t Send(uint16_t connectionId, uint32_t word1, const std::vector<uint8_t> &payload = {});
    uint8_t SendBroadcast(uint32_t word1, const std::vector<uint8_t> &payload = {});
    // Announces a message whose length field says `lengthWords`, whatever its words are.
    uint8_t AnnounceMalformed(uint32_t lengthWords);
    bool IsPending(uint8_t tag);
    size_t PendingCount();
    std::vector<Release> Released();

    // A message as the controller builds one: length, payload, zero fill and checksum.
    static std::vector<uint32_t> BuildMessage(uint16_t connectionId, uint32_t word1,
                                              const std::vector<uint8_t> &payload);
    // The wrap-around sum of the words; zero for a message whose checksum is right.
    static uint32_t Sum(const std::vector<uint32_t> &words);

private:
    using Clock = std::chrono::steady_clock;

    struct FifoEntry {
        std::vector<uint32_t> words; // empty for the device's own traffic
        uint32_t size;
    };

    struct Outbound {
        uint8_t tag;
        uint32_t announcedWords;
        std::vector<uint32_t> words;
        uint32_t wordsRead = 0;
    };

    // Drains what the elapsed time allows and processes the messages that left the FIFO.
    void Advance();
    void Process(const std::vector<uint32_t> &message);
    void WriteWindow(uint32_t offset, const uint8_t *bytes, uint32_t width);
    void Drop();
    void Take(std::vector<uint32_t> message);
    uint32_t StatusWord() const;
    uint32_t WindowWord(uint32_t index);
    uint8_t Queue(std::vector<uint32_t> words, uint32_t announcedWords);

    std::mutex lock_;
    uint32_t drainRate_ = kDrainAtOnce;
    std::deque<FifoEntry> fifo_;
    uint32_t used_ = 0;
    uint32_t drainedOfHead_ = 0;
    double credit_ = 0;
    Clock::time_point lastAdvance_ = Clock::now();

    std::vector<uint32_t> assembling_;
    bool assemblingActive_ = false;
    bool discarding_ = false; // until the next first word, after a dropped message

    ConnectionPolicy defaultPolicy_ = ConnectionPolicy::Accept;
    std::unordered_map<uint16_t, ConnectionPolicy> policies_;
    std::set<uint16_t> open_;
    std::vector<std::vector<uint32_t>> received_;
    Counters counters_;

    std::deque<Outbound> outbound_;
    std::vector<Release> released_;
    uint8_t lastTag_ = 0;
};

} // namespace hardware
