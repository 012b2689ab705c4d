#include "WaitUntil.h"

#include <hardware/SimulatedDevice.h>

#include <VexloRegisters.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using hardware::ConnectionPolicy;
using hardware::Mailbox;
using Words = std::vector<uint32_t>;

constexpr uint32_t kOpen = 0x9;
constexpr uint32_t kClose = 0x8;

// The host's side of the mailbox, through the device's registers.
class Host {
public:
    uint32_t Read(uint32_t offset)
    {
        uint32_t value;
        device.ReadRegister(KRM_REGION_CONFIG, offset, &value, sizeof(value));
        return value;
    }

    void Write(uint32_t offset, uint32_t value) { device.WriteRegister(KRM_REGION_CONFIG, offset, &value, 4); }

    // Writes words into the window from word `first` on, `perStore` words to a store.
    void WriteWords(const Words &words, uint32_t perStore = 1, uint32_t first = 0)
    {
        for (uint32_t i = 0; i < words.size(); i += perStore) {
            uint32_t count = std::min<uint32_t>(perStore, static_cast<uint32_t>(words.size()) - i);
            device.WriteRegister(KRM_REGION_CONFIG, KRM_MBOX_DATA + 4 * (first + i), &words[i], 4 * count);
        }
    }

    Words ReadWords(uint32_t count)
    {
        Words words(count);
        for (uint32_t i = 0; i < count; ++i) {
            words[i] = Read(KRM_MBOX_DATA + 4 * i);
        }
        return words;
    }

    Mailbox &mailbox() { return device.Mailbox(); }

    hardware::SimulatedDevice device;
};

uint32_t Waiting(uint32_t status)
{
    return status & 0x3FF;
}
uint32_t Tag(uint32_t status)
{
    return (status >> 10) & 0x3F;
}
uint32_t Length(uint32_t status)
{
    return (status >> 16) & 0x3FF;
}

Words Message(uint16_t connectionId, uint32_t word1, size_t payloadBytes)
{
    std::vector<uint8_t> payload(payloadBytes);
    for (size_t i = 0; i < payloadBytes; ++i) {
        payload[i] = static_cast<uint8_t>(i + 1);
    }
    return Mailbox::BuildMessage(connectionId, word1, payload);
}

TEST(Mailbox, AMessageIsTakenWhenItsLastWordIsWrittenAndDrainsAtOnce)
{
    Host host;
    Words message = Message(7, 5, 5);
    ASSERT_EQ(message.size(), 6u) << "21 bytes are six words";
    EXPECT_EQ(host.Read(KRM_MBOX_TX_SPACE), Mailbox::kFifoWords);

    host.WriteWords(Words(message.begin(), message.end() - 1));
    EXPECT_TRUE(host.mailbox().Received().empty()) << "no doorbell: the last word completes it";
    host.WriteWords({message.back()}, 1, 5);
    EXPECT_EQ(host.mailbox().Received(), std::vector<Words>{message});
    EXPECT_EQ(host.Read(KRM_MBOX_TX_SPACE), Mailbox::kFifoWords);
    EXPECT_EQ(host.mailbox().Count().taken, 1u);
}

TEST(Mailbox, WithoutDrainingMessagesHoldTheirWordsAndOverflowWhenTheyDoNotFit)
{
    Host host;
    host.mailbox().SetDrainRate(0);
    Words largest = Message(1, 5, 2032);
    ASSERT_EQ(largest.size(), 512u);
    host.WriteWords(largest, 8);
    EXPECT_EQ(host.Read(KRM_MBOX_TX_SPACE), Mailbox::kFifoWords - 512);
    host.WriteWords(largest, 8);
    EXPECT_EQ(host.mailbox().Count().overflows, 1u);
    EXPECT_EQ(host.Read(KRM_MBOX_TX_SPACE), Mailbox::kFifoWords - 512);
    EXPECT_TRUE(host.mailbox().Received().empty()) << "the controller acts on what it drained";

    host.mailbox().SetDrainRate(Mailbox::kDrainAtOnce);
    EXPECT_EQ(host.mailbox().Received().size(), 1u);
    EXPECT_EQ(host.Read(KRM_MBOX_TX_SPACE), Mailbox::kFifoWords);
}

TEST(Mailbox, AFilledFifoDrainsAtTheConfiguredRate)
{
    Host host;
    host.mailbox().SetDrainRate(0);
    host.mailbox().FillInbound();
    EXPECT_EQ(host.Read(KRM_MBOX_TX_SPACE), 0u);
    host.mailbox().SetDrainRate(100000);
    EXPECT_TRUE(WaitUntil([&] { return host.Read(KRM_MBOX_TX_SPACE) == Mailbox::kFifoWords; }));
}

TEST(Mailbox, TheControllerCountsBadChecksumsAndIgnoresThoseMessages)
{
    Host host;
    Words good = Message(9, kOpen, 0);
    Words bad = good;
    bad[3] += 1;
    host.WriteWords(bad);
    EXPECT_EQ(host.mailbox().Count().badChecksums, 1u);
    EXPECT_TRUE(host.mailbox().Received().empty());
    EXPECT_EQ(host.Read(KRM_MBOX_RX_STATUS), 0u) << "a bad open gets no answer";
    host.WriteWords(good);
    EXPECT_EQ(host.mailbox().Received(), std::vector<Words>{good});
}

TEST(Mailbox, StoresOutOfOrderOrOfABadLengthDropTheMessage)
{
    struct Case {
        const char *name;
        void (*write)(Host &host);
        uint64_t malformed;
        size_t received;
    };
    const Case cases[] = {
        {"a first store past word 0", [](Host &host) { host.WriteWords(Message(1, 5, 4), 1, 1); }, 1, 0},
        {"a gap",
         [](Host &host) {
             Words message = Message(1, 5, 4);
             host.WriteWords({message[0]});
             host.WriteWords({message[2]}, 1, 2);
         },
         1, 0},
        {"a store narrower than a word",
         [](Host &host) {
             uint16_t half = 0;
             host.device.WriteRegister(KRM_REGION_CONFIG, KRM_MBOX_DATA, &half, sizeof(half));
         },
         1, 0},
        {"a new message before the last was complete",
         [](Host &host) {
             Words first = Message(1, 5, 8);
             host.WriteWords(Words(first.begin(), first.begin() + 3));
             host.WriteWords(Message(2, 5, 0));
         },
         1, 1},
        {"a length below the header",
         [](Host &host) {
             host.WriteWords({(8u << 16) | 1, 5, 0, 0});
         },
         1, 0},
        {"a length beyond the window",
         [](Host &host) {
             host.WriteWords({(4000u << 16) | 1, 5, 0, 0});
         },
         1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        c.write(host);
        EXPECT_EQ(host.mailbox().Count().malformed, c.malformed);
        EXPECT_EQ(host.mailbox().Received().size(), c.received);
    }
}

TEST(Mailbox, WordsWrittenPastTheLengthAreIgnored)
{
    Host host;
    Words message = Message(4, 5, 4);
    Words store = message;
    store.insert(store.end(), {0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC});
    host.WriteWords(store, 8);
    host.WriteWords({0xDDDDDDDD}, 1, 8);
    EXPECT_EQ(host.mailbox().Received(), std::vector<Words>{message});
    EXPECT_EQ(host.mailbox().Count().malformed, 0u);
}

TEST(Mailbox, OpensAreAnsweredAsThePolicyForTheirConnectionSays)
{
    struct Case {
        const char *name;
        ConnectionPolicy policy;
        uint32_t replyType; // 0: no reply
    };
    const Case cases[] = {
        {"accepted", ConnectionPolicy::Accept, 2},
        {"refused", ConnectionPolicy::Refuse, 3},
        {"ignored", ConnectionPolicy::Ignore, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        host.mailbox().SetPolicy(42, c.policy);
        host.WriteWords(Message(42, kOpen, 0));
        uint32_t status = host.Read(KRM_MBOX_RX_STATUS);
        if (c.replyType == 0) {
            EXPECT_EQ(status, 0u);
            continue;
        }
        ASSERT_EQ(Waiting(status), 1u);
        EXPECT_NE(Tag(status), 0u);
        EXPECT_EQ(Length(status), 4u);
        Words reply = host.ReadWords(4);
        EXPECT_EQ(reply, Mailbox::BuildMessage(42, c.replyType, {}));
        EXPECT_EQ(Mailbox::Sum(reply), 0u);
        EXPECT_EQ(host.mailbox().OpenConnections().count(42), c.policy == ConnectionPolicy::Accept ? 1u : 0u);
    }

    Host host;
    host.WriteWords(Message(5, kOpen, 0));
    EXPECT_EQ(host.mailbox().OpenConnections(), std::set<uint16_t>{5}) << "accepted unless told otherwise";
    host.WriteWords(Message(5, kClose, 0));
    EXPECT_TRUE(host.mailbox().OpenConnections().empty());
}

TEST(Mailbox, OutboundMessagesStayUntilTheirTagIsWrittenBack)
{
    Host host;
    std::vector<uint8_t> payload{1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t first = host.mailbox().Send(3, 5, payload);
    uint8_t second = host.mailbox().SendBroadcast(6);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);

    uint32_t status = host.Read(KRM_MBOX_RX_STATUS);
    EXPECT_EQ(Waiting(status), 2u);
    EXPECT_EQ(Tag(status), first);
    EXPECT_EQ(Length(status), 6u);
    EXPECT_EQ(host.ReadWords(6), Mailbox::BuildMessage(3, 5, payload));

    host.Write(KRM_MBOX_RX_STATUS, second);
    EXPECT_EQ(host.mailbox().Count().strayReleases, 1u);
    EXPECT_EQ(Tag(host.Read(KRM_MBOX_RX_STATUS)), first) << "only the shown message's tag releases it";

    host.Write(KRM_MBOX_RX_STATUS, first);
    status = host.Read(KRM_MBOX_RX_STATUS);
    EXPECT_EQ(Waiting(status), 1u);
    EXPECT_EQ(Tag(status), second);
    EXPECT_EQ(host.ReadWords(4), Mailbox::BuildMessage(Mailbox::kBroadcast, 6, {}));
    host.Write(KRM_MBOX_RX_STATUS, second);
    EXPECT_EQ(host.Read(KRM_MBOX_RX_STATUS), 0u);
    EXPECT_EQ(host.Read(KRM_MBOX_DATA), 0u);

    auto released = host.mailbox().Released();
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0].tag, first);
    EXPECT_EQ(released[0].wordsRead, 6u);
    EXPECT_EQ(released[1].tag, second);
}

TEST(Mailbox, MalformedLengthsAreAnnouncedAsTold)
{
    for (uint32_t words : {3u, 600u}) {
        SCOPED_TRACE(words);
        Host host;
        uint8_t tag = host.mailbox().AnnounceMalformed(words);
        uint32_t status = host.Read(KRM_MBOX_RX_STATUS);
        EXPECT_EQ(Tag(status), tag);
        EXPECT_EQ(Length(status), words);
        host.Write(KRM_MBOX_RX_STATUS, tag);
        ASSERT_EQ(host.mailbox().Released().size(), 1u);
        EXPECT_EQ(host.mailbox().Released()[0].wordsRead, 0u);
    }
}

TEST(Mailbox, TagsAreNonzeroAndDistinctWhileMessagesWait)
{
    Host host;
    std::set<uint8_t> tags;
    for (size_t i = 0; i < Mailbox::kMaxOutbound; ++i) {
        tags.insert(host.mailbox().SendBroadcast(5));
    }
    EXPECT_EQ(tags.size(), Mailbox::kMaxOutbound);
    EXPECT_EQ(tags.count(0), 0u);
    EXPECT_LE(*tags.rbegin(), 63);
    EXPECT_EQ(host.mailbox().SendBroadcast(5), 0) << "the queue is full";

    uint32_t head = Tag(host.Read(KRM_MBOX_RX_STATUS));
    host.Write(KRM_MBOX_RX_STATUS, head);
    EXPECT_EQ(host.mailbox().SendBroadcast(5), head) << "the released tag is the only free one";
}

TEST(Mailbox, ReadsAndWritesOfTheWindowAreSeparatePaths)
{
    Host host;
    host.mailbox().SetDrainRate(0);
    Words outbound = Mailbox::BuildMessage(8, 5, {9, 9, 9, 9});
    host.mailbox().Send(8, 5, {9, 9, 9, 9});
    host.WriteWords(Message(1, 5, 16));
    EXPECT_EQ(host.ReadWords(5), outbound);
    EXPECT_EQ(host.mailbox().Count().taken, 1u);
}

} // namespace
