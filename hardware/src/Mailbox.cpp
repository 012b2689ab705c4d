#include <hardware/Mailbox.h>

#include <VexloRegisters.h>

#include <algorithm>
#include <cstring>

namespace hardware {

namespace {

constexpr uint32_t kHeaderBytes = 16;
constexpr uint32_t kMaxMessageBytes = 2048;
constexpr uint32_t kWindowEnd = KRM_MBOX_DATA + KRM_MBOX_DATA_SIZE;
constexpr uint32_t kTypeMask = 0x7;
constexpr uint32_t kTypeClose = 0;
constexpr uint32_t kTypeOpen = 1;
constexpr uint32_t kTypeAccepted = 2;
constexpr uint32_t kTypeRefused = 3;
constexpr uint32_t kTagBits = 0x3F;

bool Inside(uint32_t offset, uint32_t width, uint32_t begin, uint32_t end)
{
    return offset >= begin && offset + width <= end;
}

} // namespace

bool Mailbox::Decodes(uint32_t offset, uint32_t width)
{
    return Inside(offset, width, KRM_MBOX_TX_SPACE, KRM_MBOX_RX_STATUS + 4) ||
           Inside(offset, width, KRM_MBOX_DATA, kWindowEnd);
}

std::vector<uint32_t> Mailbox::BuildMessage(uint16_t connectionId, uint32_t word1, const std::vector<uint8_t> &payload)
{
    uint32_t length =
        kHeaderBytes + static_cast<uint32_t>(std::min<size_t>(payload.size(), kMaxMessageBytes - kHeaderBytes));
    std::vector<uint32_t> words((length + 3) / 4, 0);
    words[0] = connectionId | (length << 16);
    words[1] = word1;
    if (length > kHeaderBytes) {
        std::memcpy(&words[4], payload.data(), length - kHeaderBytes);
    }
    words[3] = 0 - Sum(words);
    return words;
}

uint32_t Mailbox::Sum(const std::vector<uint32_t> &words)
{
    uint32_t sum = 0;
    for (uint32_t word : words) {
        sum += word;
    }
    return sum;
}

void Mailbox::Advance()
{
    Clock::time_point now = Clock::now();
    if (drainRate_ != kDrainAtOnce) {
        credit_ += static_cast<double>(drainRate_) * std::chrono::duration<double>(now - lastAdvance_).count();
    }
    lastAdvance_ = now;
    while (!fifo_.empty()) {
        uint32_t remaining = fifo_.front().size - drainedOfHead_;
        if (drainRate_ != kDrainAtOnce && credit_ < remaining) {
            auto part = static_cast<uint32_t>(credit_);
            drainedOfHead_ += part;
            used_ -= part;
            credit_ -= part;
            return;
        }
        if (drainRate_ != kDrainAtOnce) {
            credit_ -= remaining;
        }
        used_ -= remaining;
        drainedOfHead_ = 0;
        std::vector<uint32_t> words = std::move(fifo_.front().words);
        fifo_.pop_front();
        if (!words.empty()) {
            Process(words);
        }
    }
    // An idle controller banks no time for later traffic.
    credit_ = 0;
}

void Mailbox::Process(const std::vector<uint32_t> &message)
{
    if (Sum(message) != 0) {
        ++counters_.badChecksums;
        return;
    }
    received_.push_back(message);
    auto connectionId = static_cast<uint16_t>(message[0] & 0xFFFF);
    uint32_t type = message[1] & kTypeMask;
    if (type == kTypeClose) {
        open_.erase(connectionId);
    } else if (type == kTypeOpen) {
        auto policy = policies_.find(connectionId);
        switch (policy != policies_.end() ? policy->second : defaultPolicy_) {
        case ConnectionPolicy::Accept:
            open_.insert(connectionId);
            Queue(BuildMessage(connectionId, kTypeAccepted, {}), 0);
            break;
        case ConnectionPolicy::Refuse: Queue(BuildMessage(connectionId, kTypeRefused, {}), 0); break;
        case ConnectionPolicy::Ignore: break;
        }
    }
}

void Mailbox::Take(std::vector<uint32_t> message)
{
    auto size = static_cast<uint32_t>(message.size());
    if (kFifoWords - used_ < size) {
        ++counters_.overflows;
        return;
    }
    ++counters_.taken;
    used_ += size;
    fifo_.push_back({std::move(message), size});
    Advance();
}

void Mailbox::WriteWindow(uint32_t offset, const uint8_t *bytes, uint32_t width)
{
    uint32_t relative = offset - KRM_MBOX_DATA;
    bool wordStore = width >= 4 && width % 4 == 0 && relative % 4 == 0;
    bool starts = wordStore && relative == 0;
    bool continues = wordStore && assemblingActive_ && relative == assembling_.size() * 4;
    if (!starts && !continues) {
        // The rest of a dropped message is discarded with it, counted once.
        if (!discarding_) {
            ++counters_.malformed;
        }
        Drop();
        return;
    }
    if (starts) {
        if (assemblingActive_) {
            // The message being assembled was never completed.
            ++counters_.malformed;
        }
        assembling_.clear();
        discarding_ = false;
    }
    assemblingActive_ = true;
    for (uint32_t i = 0; i < width; i += 4) {
        uint32_t word;
        std::memcpy(&word, bytes + i, 4);
        assembling_.push_back(word);
    }
    uint32_t length = assembling_[0] >> 16;
    if (length < kHeaderBytes || length > kMaxMessageBytes) {
        ++counters_.malformed;
        Drop();
        return;
    }
    uint32_t words = (length + 3) / 4;
    if (assembling_.size() >= words) {
        assembling_.resize(words);
        std::vector<uint32_t> message;
        message.swap(assembling_);
        assemblingActive_ = false;
        // Stores that go on past the length belong to this message and are ignored.
        discarding_ = true;
        Take(std::move(message));
    }
}

void Mailbox::Drop()
{
    assembling_.clear();
    assemblingActive_ = false;
    discarding_ = true;
}

uint32_t Mailbox::StatusWord() const
{
    if (outbound_.empty()) {
        return 0;
    }
    const Outbound &head = outbound_.front();
    auto waiting = static_cast<uint32_t>(outbound_.size());
    return waiting | (static_cast<uint32_t>(head.tag) << 10) | ((head.announcedWords & 0x3FF) << 16);
}

uint32_t Mailbox::WindowWord(uint32_t index)
{
    if (outbound_.empty()) {
        return 0;
    }
    Outbound &head = outbound_.front();
    head.wordsRead = std::max(head.wordsRead, index + 1);
    return index < head.words.size() ? head.words[index] : 0;
}

void Mailbox::Read(uint32_t offset, void *value, uint32_t width)
{
    std::lock_guard lock(lock_);
    Advance();
    auto *bytes = static_cast<uint8_t *>(value);
    for (uint32_t i = 0; i < width; ++i) {
        uint32_t at = offset + i;
        uint32_t word;
        if (at < KRM_MBOX_RX_STATUS) {
            word = kFifoWords - used_;
        } else if (at < KRM_MBOX_RX_STATUS + 4) {
            word = StatusWord();
        } else {
            word = WindowWord((at - KRM_MBOX_DATA) / 4);
        }
        bytes[i] = static_cast<uint8_t>(word >> (8 * (at % 4)));
    }
}

void Mailbox::Write(uint32_t offset, const void *value, uint32_t width)
{
    std::lock_guard lock(lock_);
    Advance();
    if (offset >= KRM_MBOX_DATA) {
        WriteWindow(offset, static_cast<const uint8_t *>(value), width);
        return;
    }
    if (offset != KRM_MBOX_RX_STATUS || width != 4) {
        // The free-space register is the device's to change.
        return;
    }
    uint32_t tag;
    std::memcpy(&tag, value, 4);
    if (outbound_.empty() || tag != outbound_.front().tag) {
        ++counters_.strayReleases;
        return;
    }
    const Outbound &head = outbound_.front();
    released_.push_back({head.tag, head.announcedWords, head.wordsRead});
    outbound_.pop_front();
}

void Mailbox::SetDrainRate(uint32_t wordsPerSecond)
{
    std::lock_guard lock(lock_);
    Advance();
    drainRate_ = wordsPerSecond;
}

void Mailbox::FillInbound()
{
    std::lock_guard lock(lock_);
    Advance();
    uint32_t free = kFifoWords - used_;
    if (free != 0) {
        fifo_.push_back({{}, free});
        used_ = kFifoWords;
    }
}

uint32_t Mailbox::FreeWords()
{
    std::lock_guard lock(lock_);
    Advance();
    return kFifoWords - used_;
}

void Mailbox::SetDefaultPolicy(ConnectionPolicy policy)
{
    std::lock_guard lock(lock_);
    defaultPolicy_ = policy;
}

void Mailbox::SetPolicy(uint16_t connectionId, ConnectionPolicy policy)
{
    std::lock_guard lock(lock_);
    policies_[connectionId] = policy;
}

std::vector<std::vector<uint32_t>> Mailbox::Received()
{
    std::lock_guard lock(lock_);
    Advance();
    return received_;
}

std::set<uint16_t> Mailbox::OpenConnections()
{
    std::lock_guard lock(lock_);
    Advance();
    return open_;
}

Mailbox::Counters Mailbox::Count()
{
    std::lock_guard lock(lock_);
    Advance();
    return counters_;
}

uint8_t Mailbox::Queue(std::vector<uint32_t> words, uint32_t announcedWords)
{
    if (outbound_.size() >= kMaxOutbound) {
        return 0;
    }
    // Tags run 1..63 and skip those still waiting, so every waiting message has its own.
    uint8_t tag = lastTag_;
    auto inUse = [this](uint8_t candidate) {
        return std::any_of(outbound_.begin(), outbound_.end(),
                           [candidate](const Outbound &message) { return message.tag == candidate; });
    };
    do {
        tag = static_cast<uint8_t>(tag % kTagBits + 1);
    } while (inUse(tag));
    lastTag_ = tag;
    uint32_t announced = announcedWords != 0 ? announcedWords : static_cast<uint32_t>(words.size());
    outbound_.push_back({tag, announced, std::move(words)});
    return tag;
}

uint8_t Mailbox::Send(uint16_t connectionId, uint32_t word1, const std::vector<uint8_t> &payload)
{
    std::lock_guard lock(lock_);
    return Queue(BuildMessage(connectionId, word1, payload), 0);
}

uint8_t Mailbox::SendBroadcast(uint32_t word1, const std::vector<uint8_t> &payload)
{
    return Send(kBroadcast, word1, payload);
}

uint8_t Mailbox::AnnounceMalformed(uint32_t lengthWords)
{
    std::lock_guard lock(lock_);
    return Queue(std::vector<uint32_t>(std::min<uint32_t>(lengthWords, KRM_MBOX_DATA_SIZE / 4), 0), lengthWords);
}

bool Mailbox::IsPending(uint8_t tag)
{
    std::lock_guard lock(lock_);
    return std::any_of(outbound_.begin(), outbound_.end(),
                       [tag](const Outbound &message) { return message.tag == tag; });
}

size_t Mailbox::PendingCount()
{
    std::lock_guard lock(lock_);
    return outbound_.size();
}

std::vector<Mailbox::Release> Mailbox::Released()
{
    std::lock_guard lock(lock_);
    return released_;
}

} // namespace hardware
